// The access rules: which client may connect and relay to which recipient,
// bad rule lines, and the order of rule sources.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config/firewall.h"

namespace {

using Lines = std::vector<std::string>;

uint32_t Ip(const char* text) { return inet_addr(text); }

struct Case {
  Lines rules;
  const char* client;
  const char* recipient;
  bool connect;
  bool relay;
};

TEST(Firewall, DecisionTable) {
  const Case cases[] = {
      // No rules: nothing is admitted or relayed.
      {{}, "10.0.0.1", "a@b", false, false},
      {{"allow from 192.168.0.0/16 to any"}, "192.168.7.9", "x@anywhere", true, true},
      {{"allow from 192.168.0.0/16 to any"}, "192.169.0.1", "x@anywhere", false, false},
      {{"deny from any to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow from any to any"}, "1.2.3.4", "a@b", true, true},
      // Dotted masks equal prefix lengths.
      {{"allow from 10.0.0.0/255.0.0.0 to any"}, "10.9.8.7", "a@b", true, true},
      {{"allow from 10.0.0.0/8 to any"}, "10.9.8.7", "a@b", true, true},
      {{"allow from 10.0.0.0/8 to any"}, "11.0.0.1", "a@b", false, false},
      // The rule address is not masked: bits outside the mask match nothing.
      {{"allow from 10.1.2.3/8 to any"}, "10.1.2.3", "a@b", false, false},
      {{"allow from 0.0.0.0/0 to any"}, "203.0.113.5", "a@b", true, true},
      {{"allow from 10.0.0.0/0 to any"}, "10.0.0.0", "a@b", false, false},
      // A non-contiguous mask is taken as written.
      {{"allow from 10.0.0.1/255.0.0.255 to any"}, "10.77.77.1", "a@b", true, true},
      // A single address.
      {{"allow from 1.2.3.4 to any"}, "1.2.3.4", "a@b", true, true},
      {{"allow from 1.2.3.4 to any"}, "1.2.3.5", "a@b", false, false},
      // First match decides relaying; a partial deny still admits the client.
      {{"deny from 10.0.0.0/8 to *.example", "allow from 10.0.0.0/8 to any"},
       "10.1.1.1",
       "user@host.example",
       true,
       false},
      {{"deny from 10.0.0.0/8 to *.example", "allow from 10.0.0.0/8 to any"},
       "10.1.1.1",
       "user@host.other",
       true,
       true},
      {{"allow from 10.0.0.0/8 to *.example"}, "10.1.1.1", "user@host.example", true, true},
      {{"allow from 10.0.0.0/8 to *.example"}, "10.1.1.1", "user@host.other", true, false},
      // Only the first matching rule counts for admission.
      {{"allow from 10.0.0.0/8 to *@x", "deny from any to any"}, "10.0.0.1", "a@y", true, false},
      {{"deny from 10.0.0.0/8 to any", "allow from any to any"}, "10.0.0.1", "a@x", false, false},
      {{"deny from 10.0.0.0/8 to any", "allow from any to any"}, "11.0.0.1", "a@x", true, true},
      // Patterns and recipients are lower-cased: CEO@X cannot escape a rule for ceo@x.
      {{"deny from any to ceo@x", "allow from any to any"}, "1.1.1.1", "CEO@X", true, false},
      // Nor can quotes or escapes that only quote its local part.
      {{"deny from any to ceo@x", "allow from any to any"}, "1.1.1.1", "\"ceo\"@x", true, false},
      {{"deny from any to ceo@x", "allow from any to any"}, "1.1.1.1", "c\\eo@x", true, false},
      {{"deny from any to ceo@x", "allow from any to any"}, "1.1.1.1", "\"c\"\"e\\o\"@X", true, false},
      {{"allow from 1.2.3.4 to ANY"}, "1.2.3.4", "Who@Ever", true, true},
      {{"allow from 1.2.3.4 to *@Example.ORG"}, "1.2.3.4", "u@EXAMPLE.org", true, true},
      // Blank and tab runs collapse.
      {{"allow  from\t1.2.3.4   to any"}, "1.2.3.4", "a@b", true, true},
      {{"allow\tfrom\t1.2.3.4\tto\tany"}, "1.2.3.4", "a@b", true, true},
      // Bad lines are left out; the rules around them still count.
      {{"Allow from any to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow from 1.2.3.4 to"}, "1.2.3.4", "a@b", false, false},
      {{"allow from 1.2.3.4/33 to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow from 255.255.255.255 to any"}, "255.255.255.255", "a@b", false, false},
      {{"allow from 1.2.3.4/1.2 to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow from 1.2.3.4/ to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow deny from any to any"}, "1.2.3.4", "a@b", false, false},
      {{"from any to any"}, "1.2.3.4", "a@b", false, false},
      {{"allow from to any"}, "1.2.3.4", "a@b", false, false},
      {{"deny from 9.9.9.9 to any", "garbage", "allow from any to any"}, "1.2.3.4", "a@b", true, true},
  };
  for (const Case& c : cases) {
    const CFirewall firewall(c.rules);
    const std::string label =
        (c.rules.empty() ? std::string("<none>") : c.rules.front()) + " / " + c.client + " / " + c.recipient;
    EXPECT_EQ(firewall.CheckConnection(Ip(c.client)), c.connect) << label;
    EXPECT_EQ(firewall.CheckRelay(Ip(c.client), c.recipient), c.relay) << label;
  }
}

// Whether a client may route in a local part ("a%b@c") hangs on whether it
// may relay to any domain: its first rule that covers every recipient.
TEST(Firewall, MayRelayAnywhere) {
  const Lines site = {"allow from 127.0.0.1 to any",
                      "deny from 10.0.0.0/8 to *@secret.test",
                      "allow from 10.0.0.0/8 to *@*",
                      "allow from 192.168.0.0/16 to *",
                      "allow from 172.16.0.0/12 to *.org",
                      "allow from any to *@example.org",
                      "deny from any to any"};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     // "any"
      {"10.1.2.3", false},     // "*@*", but a deny for one domain before it
      {"192.168.1.1", true},   // "*"
      {"172.16.0.1", false},   // "*.org" names domains, then "deny ... to any"
      {"127.0.0.2", false},    // the protected domain only
      {"203.0.113.9", false},  // the protected domain only
  };
  const CFirewall firewall(site);
  for (const auto& [client, anywhere] : cases) EXPECT_EQ(firewall.MayRelayAnywhere(Ip(client)), anywhere) << client;
  EXPECT_FALSE(CFirewall(Lines{"allow from 10.0.0.0/8 to *@example.org"}).MayRelayAnywhere(Ip("10.0.0.1")));
  EXPECT_FALSE(CFirewall(Lines{"deny from any to *"}).MayRelayAnywhere(Ip("10.0.0.1")));
  EXPECT_FALSE(CFirewall(Lines{}).MayRelayAnywhere(Ip("10.0.0.1")));
}

TEST(Firewall, BadLinesAreSkippedButCounted) {
  const CFirewall firewall(Lines{"allow from 1.2.3.4 to any", "bad", "deny from any to x@y"});
  ASSERT_EQ(firewall.Rules().size(), 2u);
  EXPECT_EQ(firewall.Rules()[1].target.pattern, "x@y");
  EXPECT_EQ(firewall.Rules()[1].target.action, CFirewall::kDeny);
}

TEST(Firewall, LoadRulesReplacesTheList) {
  CFirewall firewall(Lines{"allow from any to any"});
  firewall.LoadRules({"deny from any to any"});
  EXPECT_FALSE(firewall.CheckConnection(Ip("1.2.3.4")));
}

TEST(Firewall, ParseRuleLineSplitsAndLowers) {
  std::string source, target;
  int32_t action = -1;
  ASSERT_TRUE(CFirewall::ParseRuleLine("deny from 10.0.0.0/8 to *@Example.Org", source, target, action));
  EXPECT_EQ(source, "10.0.0.0/8");
  EXPECT_EQ(target, "*@example.org");
  EXPECT_EQ(action, CFirewall::kDeny);
}

TEST(FirewallSource, Ordering) {
  const CFirewallSource low("10.0.0.0/8"), high("192.168.0.0/16");
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_FALSE(CFirewallSource("any").invalid);
  EXPECT_FALSE(CFirewallSource("1.2.3").invalid);  // the classic parser reads short forms
}

}  // namespace
