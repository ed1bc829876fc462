// MX records out of an arbitrary DNS answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gateway/smtp/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<MXHost> hosts;
  ParseMXAnswer(std::span<const unsigned char>(data, size), hosts);
  OrderMXHosts(hosts, size % 2 == 0);
  return 0;
}
