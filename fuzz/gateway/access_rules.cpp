// Access rules: every line of the input is a Rule value; the rules are then
// asked about a few clients and recipients.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/config/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> lines;
  for (std::string line; std::getline(input, line);) {
    std::string source, target;
    int32_t action = 0;
    if (CFirewall::ParseRuleLine(line, source, target, action)) lines.push_back(line);
  }
  CFirewall firewall(lines);
  for (uint32_t client : {0x7f000001u, 0x0a000001u, 0xffffffffu}) {
    if (firewall.CheckConnection(client)) firewall.CheckRelay(client, "user@example.org");
  }
  return 0;
}
