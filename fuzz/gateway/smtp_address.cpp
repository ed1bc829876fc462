// MAIL FROM and RCPT TO arguments: the first line is the path word, the rest
// the ESMTP parameters. What the parser accepts must hold no byte that could
// end or forge a line of an envelope file or a header; nothing of a path but
// a source route (which begins with "@") is dropped; an ENVID or ORCPT that
// passes is xtext of printable ASCII; a BODY that passes is one offered;
// a NOTIFY that passes never mixes NEVER with a condition.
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
      // <evil.test:a@example.org> once lost its "evil.test:".
      const bool routed = path.size() > 1 && path[1] == '@';
      const bool postmaster = path.size() == 12 && address == "postmaster@example.org";
      if (!routed && !postmaster && address.size() + 2 != path.size()) std::abort();
    } catch (const ESMTPException&) {
    }
  }
  for (bool mail : {true, false}) {
    if (split == std::string::npos) break;
    std::istringstream params(input.substr(split + 1));
    EsmtpParams parsed;
    try {
      ParseEsmtpParams(params, mail, parsed);
      RequireMailValues(parsed);
      RequireEnvidXtext(parsed);
      RequireOrcptXtext(parsed);
      RequireKnownBody(parsed);
      // A NOTIFY that passes is NEVER alone or conditions without NEVER.
      for (const auto& [keyword, value] : parsed) {
        if (keyword != "notify") continue;
        const NotifySet notify = ParseNotify(value);
        if (notify.empty() || (notify.count(kNotifyNever) && notify.size() != 1)) std::abort();
      }
      // What passes travels on to the next hop and into delivery reports:
      // printable ASCII alone.
      for (const auto& [keyword, value] : parsed) {
        if (keyword == "body" && value != "7bit" && value != "8bitmime") std::abort();
        if (keyword != "envid" && keyword != "orcpt") continue;
        for (const char c : value) {
          if (c < '!' || c > '~') std::abort();
        }
        const auto decoded = DecodePrintableXtext(value.substr(keyword == "orcpt" ? value.find(';') + 1 : 0));
        if (!decoded) std::abort();
        for (const char c : *decoded) {
          if (c < ' ' || c > '~') std::abort();
        }
      }
    } catch (const ESMTPException&) {
    }
  }
  return 0;
}
