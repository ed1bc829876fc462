// The privileged helper's answer to arbitrary bytes on its channel: whatever
// comes, it binds only the configured address and removes only its pid file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gateway/daemon/helper_requests.h"
#include "gateway/smtp/tests/support/listen_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ListenAddress configured = MakeListenAddress(0x7f000001, 1);
  HelperRules rules;
  rules.pid_file = "";  // nothing to remove
  rules.listen_addresses = [](ListenAddressList& addresses) {
    addresses = {configured};
    return true;
  };
  bool complained = false;
  rules.complain = [&complained](const std::string&) { complained = true; };
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Only the configured address may be bound (a socket that never listens,
  // closed at once).
  const HelperAnswer answer = AnswerHelperRequest(bytes, size, rules);
  if (size != sizeof(HelperRequest) && (answer.error != EINVAL || !complained)) std::abort();
  if (answer.fd.ok()) {
    HelperRequest request;
    std::memcpy(&request, data, sizeof request);
    if (request.address.sin_addr.s_addr != configured.sin_addr.s_addr ||
        request.address.sin_port != configured.sin_port)
      std::abort();
  }
  return 0;
}
