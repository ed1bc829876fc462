// The reading of MAIL FROM and RCPT TO paths and their ESMTP parameters,
// and the reply for each refusal.
#include "gateway/smtp/smtp_address.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {

const char kNotAllowed[] = "Requested action not taken: mailbox name not allowed";
const char kBadEnvid[] = "Syntax error in parameters or arguments: ENVID must be xtext of printable ASCII (RFC 3461)";
const char kBadOrcpt[] =
    "Syntax error in parameters or arguments: ORCPT must be type;xtext of printable ASCII (RFC 3461)";

[[noreturn]] void Refuse(const char* status, std::string why) {
  throw ESMTPRefusal(553, status, kNotAllowed, std::move(why));
}

[[noreturn]] void RefuseSyntax(std::string why) {
  throw ESMTPRefusal(501, "5.5.2", kArgumentSyntaxError, std::move(why));
}

bool HasEightBit(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Bytes that would end or split a line of the envelope file, a header or a
// reply; no form of address may carry them.
bool HasLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool StartsOrEndsWith(const std::string& text, char c) {
  return !text.empty() && (text.front() == c || text.back() == c);
}

bool DomainAllowed(const std::string& domain) {
  if (StartsOrEndsWith(domain, '.') || StartsOrEndsWith(domain, '-')) return false;
  if (domain.find("..") != std::string::npos || domain.find("-.") != std::string::npos ||
      domain.find(".-") != std::string::npos) {
    return false;
  }
  for (const char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Between the outer quotes every quote must be escaped; a backslash escapes
// the one character after it (itself included), and the closing quote may
// not be that character.
bool QuotedLocalAllowed(const std::string& local) {
  const size_t last = local.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    if (local[i] == '\\') {
      if (++i == last) return false;
      continue;
    }
    if (local[i] == '"') return false;
  }
  return true;
}

bool IsSpecial(unsigned char c) {
  if (c <= 32 || c >= 127) return true;
  switch (c) {
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case ',':
    case ';':
    case ':':
    case '@':
    case '"':
      return true;
    default:
      return false;
  }
}

// The characters of an atom (RFC 5322), the form of ORCPT's address type.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool LocalAllowed(const std::string& local) {
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') return QuotedLocalAllowed(local);
  if (StartsOrEndsWith(local, '.') || local.find("..") != std::string::npos) return false;
  for (size_t i = 0; i < local.size(); ++i) {
    if (local[i] == '\\') {
      ++i;  // the escaped character passes unchecked
      continue;
    }
    if (IsSpecial(static_cast<unsigned char>(local[i]))) return false;
  }
  return true;
}

// Each hop of a source route, between commas, is "@" and a domain.
bool RouteAllowed(std::string_view route) {
  for (size_t begin = 0;;) {
    const size_t comma = std::min(route.find(',', begin), route.size());
    const std::string_view hop = route.substr(begin, comma - begin);
    if (hop.size() < 2 || hop.front() != '@' || !DomainAllowed(ToLowerString(std::string(hop.substr(1))))) {
      return false;
    }
    if (comma == route.size()) return true;
    begin = comma + 1;
  }
}

}  // namespace

void ParseMailAddress(const std::string& path, const std::string& postmaster, bool mail, std::string& address,
                      std::string& domain) {
  if (path.size() <= 1) RefuseSyntax("no path in angle brackets");
  if (path.front() != '<') RefuseSyntax("the path is not in angle brackets");
  // The path ends at the first blank: a blank inside an address (quoted
  // or not) leaves it without its closing bracket.
  if (path.back() != '>') RefuseSyntax("no \">\" ends the path before a blank");
  const char* status = mail ? "5.1.7" : "5.1.3";
  std::string a = path.substr(1, path.size() - 2);
  // RFC 5321 (4.5.1) reads "Postmaster" without regard to case.
  if (EqualsNoCase(a, "postmaster")) a = postmaster;
  // Angle brackets end an address in the envelope file's recipient lines
  // and in the commands towards the next relay; an address that carried one
  // could be read back there as another address than the one checked here.
  if (HasLineBreak(a) || a.find_first_of("<>") != std::string::npos) {
    Refuse(status, "a line break or an angle bracket inside the address");
  }
  // An international address needs SMTPUTF8, which this server does not
  // offer (RFC 5321 allows ASCII alone, quoted or not, without it): its
  // client falls back to an ASCII address or tells its user.
  if (HasEightBit(a)) Refuse(status, "8-bit characters in the address, and SMTPUTF8 is not offered");

  // A source route ("@a.test,@b.test:") begins with "@" and ends at its
  // first colon (RFC 5321, 4.1.2); it is dropped once each of its hops is
  // "@" and a domain. A colon in any other place belongs to the mailbox,
  // where only quotes or a backslash let it stand: <evil.test:a@example.org>
  // is no route to a@example.org.
  std::string_view mailbox = a;
  if (!a.empty() && a.front() == '@') {
    const size_t colon = a.find(':');
    if (colon != std::string::npos) {
      if (!RouteAllowed(std::string_view(a).substr(0, colon))) Refuse(status, "a malformed source route");
      mailbox.remove_prefix(colon + 1);
      if (mailbox.empty()) Refuse(status, "a source route before no mailbox");
    }
  }

  // The domain every later stage reads (split, routing, resolver): the
  // relay check must judge that one and no other.
  const auto parts = SplitMailAddress(mailbox);
  // An "@" that is quoted or escaped (or behind a quote left open) ends no
  // local part: the address is malformed rather than without a domain.
  if (!parts && mailbox.find('@') != std::string::npos) Refuse(status, "no \"@\" outside quotes before the domain");
  // A quoted empty local part is empty too: the rules would read
  // <""@example.org> as "@example.org", and a next hop delivers it to its
  // MAILER-DAEMON or postmaster.
  const bool no_local = parts && (parts->local.empty() || parts->local == "\"\"");
  if (!parts || no_local || parts->domain.empty()) {
    if (!a.empty() || !mail) {
      Refuse(mail ? "5.1.7" : "5.1.1", a.empty()  ? "the null path names no recipient"
                                       : no_local ? "an empty local part"
                                                  : "no domain");
    }
    address.clear();
    domain.clear();
    return;
  }
  const std::string local(parts->local);
  const std::string dom = ToLowerString(parts->domain);
  if (!DomainAllowed(dom)) Refuse(status, "characters not allowed in the domain");
  if (!LocalAllowed(local)) Refuse(status, "characters not allowed in the local part");
  address = local + "@" + dom;
  domain = dom;
}

namespace {

constexpr size_t kShownValue = 100;

// A parameter as a reply names it: cut where a long one would make the line
// too long, and a byte no reply may carry shown as "?".
std::string ShownOption(std::string_view word) {
  std::string shown(word.substr(0, kShownValue));
  for (char& c : shown) {
    if (c < '!' || c > '~') c = '?';
  }
  return shown;
}

[[noreturn]] void RefuseOption(std::string_view word, std::string why) {
  throw ESMTPRefusal(555, "5.5.4", "Unsupported option: " + ShownOption(word), std::move(why));
}

[[noreturn]] void RefuseValue(const char* keyword, std::string why) {
  throw ESMTPRefusal(501, "5.5.4", std::string("Bad ") + keyword + " parameter syntax", std::move(why));
}

// The keywords each command takes, and the name of each in its 501 reply
// when it comes twice (SIZE and BODY may, as Postfix lets them).
struct Keyword {
  const char* name;
  bool mail;
  bool once;
  const char* reply_name;
};
constexpr Keyword kKeywords[] = {
    {"size", true, false, "SIZE"}, {"body", true, false, "BODY"},     {"envid", true, true, "ENVID"},
    {"ret", true, true, "RET"},    {"notify", false, true, "NOTIFY"}, {"orcpt", false, true, "ORCPT"},
};

}  // namespace

void ParseEsmtpParams(std::istream& in, bool mail, EsmtpParams& params) {
  std::string word;
  while (in >> word) {
    if (HasLineBreak(word)) RefuseSyntax("a line break in a parameter");
    const size_t eq = word.find('=');
    std::string keyword = ToLowerString(word.substr(0, eq));
    // SMTPUTF8 is a keyword alone (RFC 6531); the 8-bit addresses it would
    // announce are refused by themselves.
    if (mail && eq == std::string::npos && keyword == "smtputf8") {
      params.emplace_back(std::move(keyword), std::string());
      continue;
    }
    const Keyword* known = nullptr;
    for (const Keyword& k : kKeywords) {
      if (k.mail == mail && keyword == k.name) known = &k;
    }
    if (!known) RefuseOption(word, std::string("no such parameter of ") + (mail ? "MAIL" : "RCPT"));
    if (eq == std::string::npos) RefuseOption(word, "the parameter has no value");
    if (known->once && std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == keyword; })) {
      RefuseValue(known->reply_name, "the parameter is given twice");
    }
    std::string value = word.substr(eq + 1);
    if (keyword != "envid" && keyword != "orcpt") value = ToLowerString(value);
    params.emplace_back(std::move(keyword), std::move(value));
  }
}

void RequireMailValues(const EsmtpParams& params) {
  for (const auto& [keyword, value] : params) {
    if (keyword == "size" && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)) {
      throw ESMTPRefusal(501, "5.5.4", "Bad message size syntax", "SIZE is not a number");
    }
    if (keyword == "ret" && value != "full" && value != "hdrs") RefuseValue("RET", "RET is neither FULL nor HDRS");
  }
}

NotifySet ParseNotify(const std::string& value) {
  NotifySet notify;
  bool never = false;
  size_t begin = 0;
  for (;;) {
    const size_t comma = std::min(value.find(',', begin), value.size());
    const std::string_view item = std::string_view(value).substr(begin, comma - begin);
    // An empty item between commas is nothing, as in any RFC 822 list.
    if (item == "never")
      never = true;
    else if (item == "success")
      notify.insert(kNotifySuccess);
    else if (item == "failure")
      notify.insert(kNotifyFailure);
    else if (item == "delay")
      notify.insert(kNotifyDelay);
    else if (!item.empty())
      RefuseValue("NOTIFY", "NOTIFY names no such condition");
    if (comma == value.size()) break;
    begin = comma + 1;
  }
  // NEVER excludes the others: a list that holds both says nothing sure.
  if (never && !notify.empty()) RefuseValue("NOTIFY", "NEVER with other conditions");
  if (!never && notify.empty()) RefuseValue("NOTIFY", "NOTIFY names no condition");
  return never ? NotifySet{kNotifyNever} : notify;
}

std::optional<std::string> DecodePrintableXtext(std::string_view text) {
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
      c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      if (c < ' ' || c > '~') return std::nullopt;
    } else if (c < '!' || c > '~' || c == '=') {
      return std::nullopt;
    }
    decoded += c;
  }
  return decoded;
}

void RequireEnvidXtext(const EsmtpParams& params) {
  for (const auto& [keyword, value] : params) {
    if (keyword == "envid" && !DecodePrintableXtext(value)) {
      throw ESMTPRefusal(501, "5.5.4", kBadEnvid, "ENVID is not xtext of printable ASCII");
    }
  }
}

void RequireOrcptXtext(const EsmtpParams& params) {
  for (const auto& [keyword, value] : params) {
    if (keyword != "orcpt") continue;
    const size_t semicolon = value.find(';');
    const bool typed = semicolon != std::string::npos && semicolon > 0 &&
                       std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(semicolon), IsAtext);
    if (!typed || !DecodePrintableXtext(std::string_view(value).substr(semicolon + 1))) {
      throw ESMTPRefusal(501, "5.5.4", kBadOrcpt, "ORCPT is not an address type, \";\" and xtext of printable ASCII");
    }
  }
}

void RequireKnownBody(const EsmtpParams& params) {
  for (const auto& [keyword, value] : params) {
    if (keyword != "body" || value == "7bit" || value == "8bitmime") continue;
    // No value is no body type at all: a syntax error, not an option.
    if (value.empty()) RefuseSyntax("BODY= without a value");
    // Neither BINARYMIME nor CHUNKING is offered, and a body type this
    // server cannot name would reach the next hop as 8BITMIME or as 7BIT.
    // The reply names the option as Postfix does, in its upper-case form
    // and cut short where a long one would make the reply line too long.
    std::string shown = value.substr(0, kShownValue);
    std::transform(shown.begin(), shown.end(), shown.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    throw ESMTPRefusal(555, "5.5.4", "Unsupported option: BODY=" + shown, "only 7BIT and 8BITMIME are offered");
  }
}

unsigned long long LeadingNumber(const std::string& text) {
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  unsigned long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (n > (kMax - digit) / 10) return kMax;
    n = n * 10 + digit;
  }
  return n;
}
