// MAIL FROM and RCPT TO arguments: the first line is the path word, the rest
// the ESMTP parameters. What the parser accepts must hold no byte that could
// end or forge a line of an envelope file or a header, and an ENVID or ORCPT
// that passes is xtext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gateway/smtp/smtp_address.h"
#include "gateway/smtp/smtp_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  std::string path = input.substr(0, split);
  for (bool mail : {true, false}) {
    std::string address, domain;
    try {
      ParseMailAddress(path, "postmaster@example.org", mail, address, domain);
      if (address.find_first_of("\r\n<>") != std::string::npos) std::abort();
    } catch (const ESMTPException&) {
    }
  }
  if (split != std::string::npos) {
    std::istringstream params(input.substr(split + 1));
    EsmtpParams parsed;
    try {
      ParseEsmtpParams(params, parsed);
      RequireEnvidXtext(parsed);
      RequireOrcptXtext(parsed);
      // What passes travels on to the next hop and into delivery reports:
      // printable ASCII alone.
      for (const auto& [keyword, value] : parsed) {
        if (keyword != "envid" && keyword != "orcpt") continue;
        for (const char c : value) {
          if (c < '!' || c > '~') std::abort();
        }
      }
    } catch (const ESMTPException&) {
    }
  }
  return 0;
}
