// The address splitter every stage uses, and reception beside it: the parts
// put together give the address back, the domain holds no "@" outside
// quotes, and an address reception accepts has the domain reception judged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/core/mail_address.h"
#include "gateway/smtp/smtp_address.h"
#include "gateway/smtp/smtp_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto parts = SplitMailAddress(input);
  if (parts) {
    if (std::string(parts->local) + "@" + std::string(parts->domain) != input) std::abort();
    if (SplitMailAddress(parts->domain) && parts->domain.find('"') == std::string_view::npos &&
        parts->domain.find('\\') == std::string_view::npos) {
      std::abort();  // a plain "@" after the one chosen: not the last
    }
  }
  if (MailAddressDomain(input) != (parts ? std::string(parts->domain) : std::string())) std::abort();

  std::string address, domain;
  try {
    ParseMailAddress("<" + input + ">", "postmaster@example.org", false, address, domain);
  } catch (const ESMTPException&) {
    return 0;
  }
  const auto stored = SplitMailAddress(address);
  if (!stored || stored->domain != domain) std::abort();
  return 0;
}
