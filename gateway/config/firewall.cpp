// The parsing of "Rule" lines and the judging of a client and its
// recipients by the access rules.
#include "gateway/config/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "gateway/config/decimal.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "template/wildcard.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllStars(std::string_view text) { return !text.empty() && text.find_first_not_of('*') == std::string_view::npos; }

// A pattern that every address matches, whatever its domain: "any", a run
// of "*", or such runs on both sides of one "@" ("*@*").
bool CoversEveryRecipient(std::string_view pattern) {
  if (pattern == "any" || AllStars(pattern)) return true;
  const size_t at = pattern.find('@');
  return at != std::string_view::npos && AllStars(pattern.substr(0, at)) && AllStars(pattern.substr(at + 1));
}

// Every run of blanks and tabs shrinks to its first character.
std::string CollapseBlankRuns(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (IsBlank(c) && !out.empty() && IsBlank(out.back())) continue;
    out.push_back(c);
  }
  return out;
}

// Position of the first of the spellings that occurs at all.
size_t FindKeyword(const std::string& text, std::initializer_list<const char*> spellings) {
  for (const char* spelling : spellings) {
    const auto at = text.find(spelling);
    if (at != std::string::npos) return at;
  }
  return std::string::npos;
}

// The platform's classic dotted-address reading; the all-ones address is
// indistinguishable from its error result and so refused.
bool ReadClassicAddress(const std::string& text, uint32_t& address) {
  address = inet_addr(text.c_str());
  return address != INADDR_NONE;
}

bool ReadMask(const std::string& text, uint32_t& mask) {
  if (text.find('.') == std::string::npos) {
    if (text.empty()) return false;
    const int32_t length = ReadDecimal32(text);
    if (length < 0 || length > 32) return false;
    const uint32_t host = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    mask = htonl(host);
    return true;
  }
  if (std::count(text.begin(), text.end(), '.') < 3) return false;
  uint32_t host = 0;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    host = host * 256 + static_cast<uint32_t>(ReadDecimal32(part));
    start = dot == std::string::npos ? text.size() : dot + 1;
  }
  mask = htonl(host);
  return true;
}

}  // namespace

CFirewallSource::CFirewallSource(const std::string& text) {
  if (text == "any") return;  // address 0, mask 0: every client
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    invalid = !ReadClassicAddress(text, address);
    mask = invalid ? 0 : ~uint32_t{0};
    return;
  }
  invalid = !ReadClassicAddress(text.substr(0, slash), address) || !ReadMask(text.substr(slash + 1), mask);
}

bool CFirewallSource::Contains(const CFirewallSource& probe) const { return address == (probe.address & mask); }

bool CFirewallSource::operator<(const CFirewallSource& other) const {
  return ntohl(address & other.mask) < ntohl(other.address & mask);
}

bool CFirewall::ParseRuleLine(const std::string& line, std::string& source, std::string& target, int32_t& action) {
  const std::string copy = CollapseBlankRuns(line);
  const size_t m = FindKeyword(copy, {" from ", "\tfrom\t", "\tfrom ", " from\t"});
  if (m == std::string::npos) return false;
  const size_t e = FindKeyword(copy, {" to ", "\tto\t", "\tto ", " to\t"});
  if (e == std::string::npos) return false;
  if (e + 4 >= copy.size() || e <= m + 6) return false;

  // "allow\t" counts only when "allow " occurs nowhere; likewise for deny.
  const size_t allow = FindKeyword(copy, {"allow ", "allow\t"});
  const size_t deny = FindKeyword(copy, {"deny ", "deny\t"});
  const bool is_allow = allow != std::string::npos && allow <= m;
  const bool is_deny = deny != std::string::npos && deny <= m;
  if (is_allow == is_deny) return false;

  source = ToLowerString(copy.substr(m + 6, e - (m + 6)));
  target = ToLowerString(copy.substr(e + 4));
  action = is_allow ? kAllow : kDeny;
  return true;
}

void CFirewall::LoadRules(const std::vector<std::string>& lines) {
  rules_.clear();
  int n = 0;
  for (const std::string& line : lines) {
    ++n;
    std::string source_text, target_text;
    int32_t action = 0;
    if (!ParseRuleLine(line, source_text, target_text, action)) {
      TraceMessage(3, "FIREWALL: Error in firewall config, line %d: %s\n", n, line.c_str());
      continue;
    }
    CFirewallRule rule{CFirewallSource(source_text), CFirewallTarget(target_text, action)};
    if (rule.source.invalid) {
      TraceMessage(3, "FIREWALL: Error in firewall config, line %d, \"from\": %s\n", n, line.c_str());
      continue;
    }
    rules_.push_back(std::move(rule));
  }
}

bool CFirewall::MatchSource(uint32_t client, Answer& answer) const {
  answer.clear();
  const CFirewallSource probe(client, ~uint32_t{0});
  for (const CFirewallRule& rule : rules_) {
    if (rule.source.Contains(probe)) answer.emplace_back(rule.target.pattern, rule.target.action);
  }
  return !answer.empty();
}

bool CFirewall::CheckConnection(uint32_t client) const {
  Answer answer;
  if (!MatchSource(client, answer)) return false;
  return !(answer.front().first == "any" && answer.front().second == kDeny);
}

bool CFirewall::CheckRelay(uint32_t client, const std::string& recipient) const {
  Answer answer;
  if (!MatchSource(client, answer)) return false;
  // Patterns are lower case, so the recipient is too, and its local part is
  // read without quotes and escapes: "CEO@x", "\"ceo\"@x" and "c\\eo@x" must
  // not slip past a deny rule written for "ceo@x".
  const std::string lowered = ToLowerString(MailboxForRules(recipient));
  for (const auto& [pattern, action] : answer) {
    if (pattern == "any" || vorn::wildcard_match(lowered, pattern)) return action == kAllow;
  }
  return false;
}

bool CFirewall::MayRelayAnywhere(uint32_t client) const {
  Answer answer;
  if (!MatchSource(client, answer)) return false;
  // A routing form names its real domain inside the local part, where no
  // rule reads it: only a client that no rule denies anything to may use
  // one, so a deny rule before its first rule for every recipient counts.
  for (const auto& [pattern, action] : answer) {
    if (action != kAllow) return false;
    if (CoversEveryRecipient(pattern)) return true;
  }
  return false;
}
