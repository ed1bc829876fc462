#pragma once
// Access rules: which clients may deliver mail at all, and to which
// recipients each client may relay. Rules are read from "Rule" lines such as
// "allow from 10.0.0.0/8 to *@example.org" and judged in file order.
//
// No lock of its own: LoadRules must never run while a check reads the same
// object (the daemon serialises both under the component lock).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The client side of a rule: an address and a mask, both network byte order.
struct CFirewallSource {
  uint32_t address = 0;
  uint32_t mask = 0;
  bool invalid = false;

  CFirewallSource() = default;
  CFirewallSource(uint32_t address_, uint32_t mask_) : address(address_), mask(mask_) {}
  // Reads "any", "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/m.m.m.m" (lower case).
  explicit CFirewallSource(const std::string& text);

  // The rule's address equals the probe's address under the rule's mask.
  bool Contains(const CFirewallSource& probe) const;
  bool operator<(const CFirewallSource& other) const;
};

// The recipient side of a rule: a lower-case wildcard pattern or "any".
struct CFirewallTarget {
  std::string pattern;
  int32_t action = 0;  // 0 allow, 1 deny
  bool invalid = true;

  CFirewallTarget() = default;
  CFirewallTarget(std::string pattern_, int32_t action_)
      : pattern(std::move(pattern_)), action(action_), invalid(pattern.empty()) {}
};

struct CFirewallRule {
  CFirewallSource source;
  CFirewallTarget target;
};

class CFirewall {
 public:
  static constexpr int32_t kAllow = 0;
  static constexpr int32_t kDeny = 1;
  using Answer = std::vector<std::pair<std::string, int32_t>>;

  CFirewall() = default;
  explicit CFirewall(const std::vector<std::string>& lines) { LoadRules(lines); }

  // Replaces every rule; bad lines are traced and left out.
  void LoadRules(const std::vector<std::string>& lines);
  // False when no rule covers the client or its first rule is "deny ... to any".
  bool CheckConnection(uint32_t client) const;
  // The first rule of the client whose pattern matches the recipient decides.
  bool CheckRelay(uint32_t client, const std::string& recipient) const;
  // True when the client may relay to any domain: the first of its rules
  // whose pattern covers every recipient ("any", "*", "*@*") allows. Only
  // such a client may send to a local part that routes further ("a%b@c"):
  // for any other, a next hop that rewrites the form would relay for it.
  bool MayRelayAnywhere(uint32_t client) const;
  bool MatchSource(uint32_t client, Answer& answer) const;

  // Splits one rule line into its lower-cased source and target texts and
  // its action; false on a syntax error.
  static bool ParseRuleLine(const std::string& line, std::string& source, std::string& target, int32_t& action);

  const std::vector<CFirewallRule>& Rules() const { return rules_; }

 private:
  std::vector<CFirewallRule> rules_;
};
