// CValidConfig's validators: booleans, numbers in a range, modes, addresses,
// masks, host and port, folders, files and values read from files.
#include "gateway/config/valid_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <utility>

#include "gateway/config/decimal.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "template/template_file.h"
#include "template/wildcard.h"

namespace {

// Turns the raw text of one configuration value into a typed value. A refusal is recorded through
// AddValueError under the current section and key, so these must be set before a validator is
// called. Since a fallback may equal a legitimate value, callers have to look at the recorded
// errors to tell the two apart. ValidateInt and ValidateOctal share CheckRange, and
// ValidateHostPort reads its port with ValidateInt. Host names go through the replaceable
// host_lookup_, while paths are checked against the file system at the time of the call.
std::string TrimBlanksAndTabs(const std::string& s) {
  const auto last = s.find_last_not_of(" \t");
  if (last == std::string::npos) return {};
  const auto first = s.find_first_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// The text up to the first blank (all of it when there is none).
std::string FirstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

// The text after the first blank (empty when there is none).
std::string AfterFirstBlank(const std::string& s) {
  const auto blank = s.find(' ');
  return blank == std::string::npos ? std::string() : s.substr(blank + 1);
}

}  // namespace

CValidConfig::CValidConfig() : host_lookup_(&CValidConfig::SystemHostLookup) {}

void CValidConfig::AddValueError(const char* problem) {
  AddError(FormatString("[%s]:%s %s", CurrentSection().c_str(), CurrentKey().c_str(), problem));
}

bool CValidConfig::ValidateBool(const std::string& value, const std::string&) {
  // The value is not trimmed, so " yes" is refused; the unnamed rule parameter has no effect.
  if (EqualsNoCase(value, "yes") || EqualsNoCase(value, "true") || EqualsNoCase(value, "y") || value == "1") {
    return true;
  }
  if (EqualsNoCase(value, "no") || EqualsNoCase(value, "false") || EqualsNoCase(value, "n") || value == "0") {
    return false;
  }
  AddValueError("Value does not not a valid boolean value");
  return false;
}

// A zero from ReadDecimal32 may mean a real zero or unreadable text. It counts as a number only if
// the text holds nothing but zeros and minus signs: "-0" passes, while "--5" reads as 0 and is
// refused for its 5.
bool CValidConfig::IsInteger(const std::string& text) {
  if (text.find_first_not_of("0123456789-") != std::string::npos) return false;
  if (ReadDecimal32(text) != 0) return true;
  return text.find_first_not_of("0-") == std::string::npos;
}

int32_t CValidConfig::ValidateInt(const std::string& value, const std::string& rule) {
  if (!IsInteger(value)) {
    AddValueError("Value does not not a valid integer number");
    return 0;
  }
  const int32_t n = ReadDecimal32(value);
  // An unknown rule word leaves two errors, the one from CheckRange and then this one.
  if (!CheckRange(n, rule)) {
    AddValueError("Value out of range");
    return 0;
  }
  return n;
}

bool CValidConfig::CheckRange(int32_t n, const std::string& rule) {
  if (rule.empty()) return true;
  if (FirstWord(rule) != "range") {
    AddValueError("Invalid validator type");
    return false;
  }
  // Each step drops one word: "range 1 1024" gives "1 1024", then "1024". Trimming allows several
  // blanks between the words. A bound that is left out reads as 0.
  const std::string lowest_text = Trimmed(AfterFirstBlank(rule));
  const std::string highest_text = Trimmed(AfterFirstBlank(lowest_text));
  const int32_t lowest = ReadDecimal32(FirstWord(lowest_text));
  const int32_t highest = ReadDecimal32(FirstWord(highest_text));
  return lowest <= n && n <= highest;
}

// The value is read in base 8 but the rule's bounds in base 10, so "755" is compared as 493.
int32_t CValidConfig::ValidateOctal(const std::string& value, const std::string& rule) {
  int32_t n = 0;
  if (!ReadNumber32(value, 8, n)) {
    AddValueError("Value is not a valid octal number");
    return 0;
  }
  if (!CheckRange(n, rule)) {
    AddValueError("Value out of range");
    return 0;
  }
  return n;
}

std::string CValidConfig::ValidateAddress(const std::string& value) {
  const std::string address = Trimmed(value);
  // Read as the mail path reads an address, so that the domain checked here
  // is the one a notice to it is routed by.
  const auto parts = SplitMailAddress(address);
  if (!parts) {
    AddValueError("Invalid address");
    return {};
  }
  // These views own no text, so parts and address must stay alive while they are used.
  const std::string_view local = parts->local;
  const std::string_view domain = parts->domain;
  if (local.find_first_of(" \t%") != std::string_view::npos) {
    AddValueError("Invalid local part of address");
    return {};
  }
  if (domain.find_first_of(" \t_%") != std::string_view::npos) {
    AddValueError("Invalid domain part of address");
    return {};
  }
  // The checks ran on the trimmed copy, but the caller gets the value with its outer blanks.
  return value;
}

bool CValidConfig::MatchMaskSpec(const std::string& text, const std::string& rule) {
  if (rule.empty()) return true;
  size_t start = 0;
  while (true) {
    const auto end = rule.find(';', start);
    // Without a further ";" the mask runs to the end of the rule. After a trailing ";" start
    // equals the rule's length, which substr accepts, giving an empty last mask.
    const std::string mask = Trimmed(rule.substr(start, end == std::string::npos ? end : end - start));
    if (vorn::wildcard_match(text, mask)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::string CValidConfig::ValidateMask(const std::string& value, const std::string& rule) {
  std::string text = TrimBlanksAndTabs(value);
  if (MatchMaskSpec(text, rule)) return text;
  AddValueError("Value does not match mask");
  return {};
}

bool CValidConfig::SystemHostLookup(const std::string& host, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // Frees the whole list on both ways out below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      address = sin.sin_addr.s_addr;
      return true;
    }
  }
  return false;
}

sockaddr_in CValidConfig::ValidateHostPort(const std::string& value) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  const auto colon = value.find(':');
  const std::string host = value.substr(0, colon);

  in_addr dotted{};
  // Dotted addresses are taken directly, so they work without a resolver.
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    result.sin_addr = dotted;
  } else {
    uint32_t address = 0;
    if (!host_lookup_ || !host_lookup_(host, address)) {
      AddValueError("No such host found");
      return sockaddr_in{};
    }
    result.sin_addr.s_addr = address;
  }

  if (colon != std::string::npos) {
    const int32_t port = ValidateInt(value.substr(colon + 1), {});
    if (port > 65535 || port < 0) {
      AddValueError("Invalid port number");
      return sockaddr_in{};
    }
    result.sin_port = htons(static_cast<uint16_t>(port));
  }
  return result;
}

std::string CValidConfig::ValidateDirectory(const std::string& value) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (stat(value.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return value;
  AddValueError("No such directory found");
  return {};
}

std::string CValidConfig::ValidateFile(const std::string& value) {
  struct stat st {};
  if (stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return value;
  AddValueError("No such file found");
  return {};
}

std::string CValidConfig::ReadFileValue(const std::string& value) {
  // Read as tplverify reads it: a template that cannot be read whole (one
  // the owner user may not read, a folder, an empty file, a NUL in it) is
  // an error of the configuration, not an empty template whose every notice
  // would be an empty message.
  vorn::template_file file = vorn::read_template_file(value);
  if (file.ok()) return std::move(file.text);
  if (file.fault == vorn::template_file_fault::missing) {
    AddValueError("No such file found");
  } else {
    // The joined string is a temporary that lives until the call returns, so AddValueError must
    // not keep the pointer.
    AddValueError(("Cannot read template file " + value + ": " + file.why()).c_str());
  }
  return {};
}
