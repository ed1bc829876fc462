// Whole configuration loads: required keys, defaults, value errors as
// written, policy groups and their inheritance, and template checks.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/config/config_templates.h"
#include "gateway/config/ini_file_reader.h"
#include "gateway/config/interceptor_config.h"
#include "gateway/config/tests/write_under.h"

namespace {

using Lines = std::vector<std::string>;

// Error texts without their "Config error in line N: " prefix.
Lines Messages(const Lines& errors) {
  const std::string head = "Config error in line ";
  Lines out;
  for (const std::string& e : errors) {
    // The first ": " ends the prefix, so a later one inside the message, as in "Cannot read
    // template file ...: it is empty", is kept. A text without the prefix passes unchanged.
    const size_t colon = e.find(": ");
    out.push_back(e.rfind(head, 0) == 0 && colon != std::string::npos ? e.substr(colon + 2) : e);
  }
  return out;
}

// Each test joins Base(), Policy() and its own sections into one text, and Load writes that text
// to a file and reads it into a new configuration. Sections are processed in text order, so where
// a test puts its extra text decides which policy values a group inherits.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path keys must name existing folders or the load reports an error. "other" is there for
    // a group that overrides the policy's quarantine folder.
    for (const char* name : {"control", "queue", "quarantine", "backup", "other"}) MakeDirUnder(dir, name);
    WriteUnder(dir, "admin.tpl", "admin");
    WriteUnder(dir, "sender.tpl", "sender");
    WriteUnder(dir, "recipient.tpl", "recipient");
    WriteUnder(dir, "placeholder.tpl", "placeholder");
    // A template file that exists but has no text, for the load error about empty templates.
    WriteUnder(dir, "empty.tpl", "");
    WriteUnder(dir, "group-admin.tpl", "group admin");
    WriteUnder(dir, "dsn.tpl", "dsn");
  }

  // Every required key outside the policy section.
  std::string Base() const {
    // These are 11 lines, and a test that expects an exact line number counts on it. In the
    // expressions, "/" binds tighter than "+", so each path is built before it is joined to the
    // text.
    return "[path]\nBasesPath=/bases\n"
           "[vestra.path]\nControlPath=" +
           dir / "control" + "\nQueuePath=" + dir / "queue" +
           "\n"
           "[vestra.options]\nDSNTemplate=" +
           dir / "dsn.tpl" +
           "\n"
           "[vestra.network]\nProtectedDomains=example.org\nHostname=gw.example.org\n"
           "Postmaster=postmaster@example.org\n";
  }

  // A complete policy section; a key named in `omit` is left out.
  std::string Policy(const std::string& omit = "") const {
    // With the header this makes 24 lines, which a line number test also counts on. The lists hold
    // two IncludeByName lines on purpose, to show that a repeated list key collects its values.
    const Lines lines = {
        "Check=yes",
        "BlockMessage=infected",
        "NotifyAdmin=infected,error",
        "NotifySender=infected",
        "NotifyRecipient=none",
        "SaveInQB=all",
        "ActionDisinfected=cure",
        "ActionInfected=remove",
        "ActionSuspicious=remove",
        "ActionProtected=pass",
        "ActionError=pass",
        "ActionFiltered=remove",
        "IncludeByName=*.exe",
        "IncludeByName=*.com",
        "ExcludeByMime=text/*",
        "AdminNotifyAddress=admin@example.org",
        "NotifyFromAddress=gw@example.org",
        "NotifyAdminTemplate=" + dir / "admin.tpl",
        "NotifySenderTemplate=" + dir / "sender.tpl",
        "NotifyRecipientTemplate=" + dir / "recipient.tpl",
        "PlaceholderTemplate=" + dir / "placeholder.tpl",
        "QuarantinePath=" + dir / "quarantine",
        "BackupPath=" + dir / "backup",
    };
    std::string text = "[vestra.policy]\n";
    for (const std::string& line : lines) {
      // The "=" keeps a short key from taking longer ones with it: leaving out "NotifyAdmin" must
      // not drop "NotifyAdminTemplate". rfind with position 0 tests only the start of the line.
      if (omit.empty() || line.rfind(omit + "=", 0) != 0) text += line + "\n";
    }
    return text;
  }

  // Builds a new configuration on each call, so nothing carries over from an earlier load in the
  // same test. The tests see 0 for a load without errors and -2 when errors were recorded; an
  // EInvalidValue passes straight through to the caller.
  int Load(const std::string& text) {
    config = std::make_unique<CSMTPInterceptorConfig>();
    reader = std::make_unique<CIniFileReader>(WriteUnder(dir, "vestra.conf", text));
    return config->Load(*reader);
  }
  Lines Errors() const { return Messages(config->GetErrors()); }
  // at() throws on a missing index, so a test that finds too few groups fails instead of reading
  // past the end of the vector.
  const CPolicyGroup& Group(size_t i) const { return config->Groups.at(i); }

  // Declared first and therefore destroyed last, after the reader and the configuration that were
  // made from its files.
  TempFolder dir;
  std::unique_ptr<CSMTPInterceptorConfig> config;
  std::unique_ptr<CIniFileReader> reader;
};

TEST_F(ConfigTest, EmptyFileReportsEveryRequiredKeyInOrder) {
  EXPECT_EQ(Load(""), -2);
  // This is the order in which the load reports the keys, which differs from the order in
  // Policy(), so the list must not be sorted.
  const Lines policy_keys = {"BlockMessage",
                             "ActionSuspicious",
                             "NotifySender",
                             "NotifyAdmin",
                             "NotifyFromAddress",
                             "NotifyAdminTemplate",
                             "NotifySenderTemplate",
                             "QuarantinePath",
                             "ActionDisinfected",
                             "AdminNotifyAddress",
                             "BackupPath",
                             "ActionError",
                             "ActionInfected",
                             "PlaceholderTemplate",
                             "NotifyRecipient",
                             "ActionProtected",
                             "NotifyRecipientTemplate",
                             "ActionFiltered",
                             "Check",
                             "SaveInQB"};
  Lines expected = {"Config error in line 0: not defined key [path]:BasesPath",
                    "Config error in line 0: not defined key [vestra.path]:ControlPath",
                    "Config error in line 0: not defined key [vestra.path]:QueuePath"};
  for (const std::string& key : policy_keys) {
    expected.push_back("Config error in line 0: not defined key [vestra.policy]:" + key);
  }
  for (const char* rest :
       {"not defined key [vestra.options]:DSNTemplate", "not defined key [vestra.network]:ProtectedDomains",
        "not defined key [vestra.network]:Hostname", "not defined key [vestra.network]:Postmaster",
        "Not found [vestra.policy] section"}) {
    expected.push_back(std::string("Config error in line 0: ") + rest);
  }
  // Compares the full texts, prefix included, and so does not go through Errors().
  EXPECT_EQ(config->GetErrors(), expected);
  EXPECT_EQ(expected.size(), 28u);
}

TEST_F(ConfigTest, CompleteFileLoadsWithDefaults) {
  // Neither Base() nor Policy() sets any key of the table below, so what is read there is the
  // default.
  ASSERT_EQ(Load(Base() + Policy()), 0) << ::testing::PrintToString(Errors());
  const CSMTPInterceptorConfig& c = *config;
  // Every numeric and yes/no default, written out here as the documented
  // defaults rather than taken from the code's own key tables.
  struct Default {
    // The wide integer type lets yes/no values and numbers share one table; a yes/no key shows as
    // 1 or 0. The values are copied when the table is built, which therefore has to come after the
    // load.
    const char* key;
    int64_t value;
    int64_t expected;
  } const defaults[] = {
      {"UseSkanter", c.UseSkanter, 1},
      {"ScanMailBases", c.ScanMailBases, 1},
      {"ScanArchives", c.ScanArchives, 1},
      {"Cure", c.Cure, 0},
      {"ScanTimeout", c.ScanTimeout, 180},
      {"DenyUnresolvedMailfrom", c.DenyUnresolvedMailfrom, 0},
      {"DenyUnresolvedConnect", c.DenyUnresolvedConnect, 0},
      {"MaximalOutgoingSessionsPerHost", c.MaximalOutgoingSessionsPerHost, 4},
      {"MaximalIncomingMessageSize", c.MaximalIncomingMessageSize, 10240},
      {"MaximalIncomingSessionsPerIP", c.MaximalIncomingSessionsPerIP, 4},
      {"MaximalIncomingSessionSize", c.MaximalIncomingSessionSize, 102400},
      {"MaximalIncomingHops", c.MaximalIncomingHops, 20},
      {"OutgoingSessions", c.OutgoingSessions, 20},
      {"MaximalIncomingRcptsPerMessage", c.MaximalIncomingRcptsPerMessage, 100},
      {"MaximalIncomingMessagesPerSession", c.MaximalIncomingMessagesPerSession, 20},
      {"IncomingSessions", c.IncomingSessions, 100},
      {"AntiviralSessions", c.AntiviralSessions, 10},
      {"DSNEntireMessage", c.DSNEntireMessage, 0},
      {"DropMalformedMail", c.DropMalformedMail, 0},
      {"DSNOnRelaying", c.DSNOnRelaying, 0},
      {"LogLevel", c.LogLevel, 4},
      {"PrependReceived", c.PrependReceived, 1},
      {"SendingRcptTimeout", c.SendingRcptTimeout, 300},
      {"MXCacheRefreshPeriod", c.MXCacheRefreshPeriod, 1200},
      {"SendingHelloTimeout", c.SendingHelloTimeout, 300},
      {"ReceivingCommandTimeout", c.ReceivingCommandTimeout, 300},
      {"ReceivingDataInitiationTimeout", c.ReceivingDataInitiationTimeout, 600},
      {"SendingQuitTimeout", c.SendingQuitTimeout, 300},
      {"MinimalBackoffTime", c.MinimalBackoffTime, 1800},
      {"ReadTimeout", c.ReadTimeout, 120},
      {"SendingMailTimeout", c.SendingMailTimeout, 300},
      {"SendingDataInitiationTimeout", c.SendingDataInitiationTimeout, 600},
      {"SendingDataTerminationTimeout", c.SendingDataTerminationTimeout, 1800},
      {"ReceivingDataTerminationTimeout", c.ReceivingDataTerminationTimeout, 1800},
      {"WriteTimeout", c.WriteTimeout, 120},
      {"UnreachableCacheRefreshPeriod", c.UnreachableCacheRefreshPeriod, 1200},
      {"UnresolvedCacheRefreshPeriod", c.UnresolvedCacheRefreshPeriod, 1200},
      {"MaximalQueueLifetime", c.MaximalQueueLifetime, 5},
      {"SendingInitialTimeout", c.SendingInitialTimeout, 300},
      {"MaximalBackoffTime", c.MaximalBackoffTime, 21600},
  };
  for (const Default& d : defaults) EXPECT_EQ(d.value, d.expected) << d.key;
  EXPECT_TRUE(c.Rule.empty() && c.ListenOn.empty() && c.ForwardRoute.empty());
  EXPECT_EQ(c.DateFormat, "%d-%m-%Y");
  EXPECT_EQ(c.TimeFormat, "%H:%M:%S");
  EXPECT_EQ(c.LogFilename, "syslog");
  EXPECT_EQ(c.LogLevel, 4);
  EXPECT_EQ(c.StatFilename, "/var/db/zum/5.0/vestra/stat/vestra.stat");
  EXPECT_EQ(c.SkanterDBFilename, "/var/db/zum/5.0/vestra/skanter/vestra.sfdb");
  EXPECT_TRUE(c.AVStatistics.empty() && c.OutgoingArchivePath.empty() && c.IncomingArchivePath.empty());
  EXPECT_TRUE(c.PrependReceived);
  EXPECT_EQ(c.MaximalIncomingMessageSize, 10240);
  EXPECT_EQ(c.MaximalIncomingSessionSize, 102400);
  EXPECT_EQ(c.IncomingSessions, 100);
  EXPECT_EQ(c.AntiviralSessions, 10);
  EXPECT_EQ(c.MaximalBackoffTime, 21600);
  EXPECT_EQ(c.MaximalQueueLifetime, 5);
  EXPECT_EQ(c.SendingDataTerminationTimeout, 1800);
  EXPECT_EQ(c.DSNTemplate, "dsn");
  EXPECT_EQ(c.BasesPath, "/bases");
  // Read from the section's raw values, because CPolicyGroup has no field for this address and
  // CommitPolicy does not copy it.
  EXPECT_EQ(c.PolicySectionKeys.NotifyFromAddress.value, "gw@example.org");

  // Without any group section the policy itself is the one entry.
  ASSERT_EQ(c.Groups.size(), 1u);
  const CPolicyGroup& g = Group(0);
  EXPECT_EQ(g.Name, "policy");
  EXPECT_TRUE(g.Check);
  EXPECT_TRUE(g.Senders.empty() && g.Recipients.empty());
  EXPECT_EQ(g.IncludeByName, (Lines{"*.exe", "*.com"}));
  EXPECT_EQ(g.ExcludeByMime, Lines{"text/*"});
  EXPECT_EQ(g.NotifyAdminTemplate, "admin");
  EXPECT_EQ(g.PlaceholderTemplate, "placeholder");
  EXPECT_EQ(g.QuarantinePath, dir / "quarantine");
  // The policy says "infected,error": infected is 6 and error is 4, and the set does not keep the
  // written order.
  EXPECT_EQ(g.NotifyAdmin, (CheckStatusSet{4, 6}));
  // "all" stands for the six statuses that have a configuration word; the clean status has none
  // and is not among them.
  EXPECT_EQ(g.SaveInQB, (CheckStatusSet{1, 2, 3, 4, 5, 6}));
  // "none" gives an empty set, which is different from leaving the key out: a missing
  // NotifyRecipient is an error.
  EXPECT_TRUE(g.NotifyRecipient.empty());
  EXPECT_EQ(g.ActionDisinfected, ACTION_CURE);
  EXPECT_EQ(g.ActionInfected, ACTION_REMOVE);
  EXPECT_EQ(g.ActionProtected, ACTION_PASS);
}

// Shows the two ways a repeated key behaves. A single value is overwritten, so OutgoingSessions
// ends as 40 and not 30, while ListenOn, ProtectedDomains and ForwardRoute collect their values in
// file order, even across two sections of the same name.
TEST_F(ConfigTest, KeysAndSectionsCompareWithoutCaseAndLastValueWins) {
  ASSERT_EQ(Load(Base() + Policy() +
                 "[VESTRA.LIMITS]\noutgoingsessions=30\nOutgoingSessions=40\n"
                 "[vestra.network]\nListenOn=127.0.0.1:2525\nLISTENON=127.0.0.2\n"
                 "ProtectedDomains=second.example\n"
                 "[vestra.forward]\nForwardRoute=any [127.0.0.1:26]\nForwardRoute=x.org y.org\n"
                 "[vestra.ave]\nScanTimeout=0\n"),
            0)
      << ::testing::PrintToString(Errors());
  EXPECT_EQ(config->OutgoingSessions, 40);
  // Zero is accepted here and is not mistaken for a missing value, which would have given the
  // default of 180.
  EXPECT_EQ(config->ScanTimeout, 0);
  ASSERT_EQ(config->ListenOn.size(), 2u);
  // The port is held in network byte order and has to be converted before it is compared;
  // inet_addr below already returns that order, so the address is compared directly.
  EXPECT_EQ(ntohs(config->ListenOn[0].sin_port), 2525);
  EXPECT_EQ(config->ListenOn[1].sin_addr.s_addr, inet_addr("127.0.0.2"));
  // The first domain comes from Base() and the second from the reopened section, so reopening a
  // section does not clear its lists.
  EXPECT_EQ(config->ProtectedDomains, (Lines{"example.org", "second.example"}));
  EXPECT_EQ(config->ForwardRoute, (Lines{"any [127.0.0.1:26]", "x.org y.org"}));
}

// Unknown keys in [locale], [path] and [updater.options] go unreported, while those in the vestra
// sections are errors. Senders is a valid key in a group section but not in the policy section, so
// it is refused there.
TEST_F(ConfigTest, UnknownKeysAndSections) {
  EXPECT_EQ(Load(Base() + Policy() +
                 "[locale]\nFoo=1\n[path]\nFoo=1\n[updater.options]\nFoo=1\n"
                 "[VESTRA.LIMITS]\nOutgoingSesions=5\n[vestra.ave]\nFoo=1\n"
                 "[vestra.policy]\nSenders=*\n"),
            -2);
  EXPECT_EQ(Errors(),
            (Lines{"unknown key in section [VESTRA.LIMITS]:OutgoingSesions", "unknown key in section [vestra.ave]:Foo",
                   "unknown key in section [vestra.policy]:Senders"}));
}

// Each bad value adds its own error and the load goes on to the next, so one run reports all five
// in file order. Section and key appear in the file's own spelling, as "[Vestra.Path]:controlpath"
// shows.
TEST_F(ConfigTest, ValueErrorsNameSectionAndKeyAsWritten) {
  EXPECT_EQ(Load(Base() + Policy() +
                 "[vestra.limits]\nOutgoingSessions=0\n"
                 "[vestra.timeouts]\nMaximalQueueLifetime=15\n"
                 "[Vestra.Path]\ncontrolpath=/no/such/folder\n"
                 "[vestra.ave]\nCure = yes\n"
                 "[vestra.network]\nHostname= \t\nPostmaster=no-at-sign\n"),
            -2);
  EXPECT_EQ(Errors(), (Lines{"[vestra.limits]:OutgoingSessions Value out of range",
                             "[vestra.timeouts]:MaximalQueueLifetime Value out of range",
                             "[Vestra.Path]:controlpath No such directory found",
                             "[vestra.ave]:Cure Value does not not a valid boolean value",
                             "[vestra.network]:Postmaster Invalid address"}));
  // A value of blanks and a tab is trimmed to nothing. The key was present, so no error is
  // reported for it.
  EXPECT_TRUE(config->Hostname.empty());
}

// Three of the five rule lines are bad and each gives a different error, depending on whether the
// line's form, the rule or its source address fails.
TEST_F(ConfigTest, EveryRuleLineMustBeReadable) {
  EXPECT_EQ(Load(Base() + Policy() +
                 "[vestra.access]\n"
                 "Rule=allow from 10.0.0.0/8 to any\n"
                 "Rule=Allow from any to any\n"
                 "Rule=allow from 1.2.3.4 to\n"
                 "Rule=deny from 1.2.3.4/33 to any\n"
                 "Rule= deny from any to any \n"),
            -2);
  EXPECT_EQ(Errors(),
            (Lines{"[vestra.access]:Rule Value does not match mask", "[vestra.access]:Rule Invalid access rule",
                   "[vestra.access]:Rule Invalid source address of access rule"}));
  // The list keeps one entry for each line. The line that failed the mask is stored as an empty
  // string, the two that failed later keep their text, and the last one loses its outer blanks.
  EXPECT_EQ(config->Rule, (Lines{"allow from 10.0.0.0/8 to any", "", "allow from 1.2.3.4 to",
                                 "deny from 1.2.3.4/33 to any", "deny from any to any"}));
}

// Four group sections follow the policy, each testing one point: overriding many keys, inheriting
// after another group has overridden them, an empty name, and a name that itself contains a colon.
TEST_F(ConfigTest, GroupsInheritFromThePolicySection) {
  ASSERT_EQ(Load(Base() + Policy() +
                 "[vestra.group:exe-only]\nRecipients=*@a.example\nIncludeByName=*.bat\n"
                 "Check=no\nAdminNotifyAddress=other@example.org\nQuarantinePath=" +
                 dir / "other" +
                 "\nNotifyAdmin=none\nActionInfected=placeholder\n"
                 "NotifyAdminTemplate=" +
                 dir / "group-admin.tpl" +
                 "\n"
                 "[Vestra.Group:later]\nSenders=*@b.example\n"
                 "[vestra.group:]\nRecipients=*\n"
                 "[vestra.group:a:b]\nRecipients=x\nRecipients=y\n"),
            0)
      << ::testing::PrintToString(Errors());
  // The policy is entry 0, so the groups start at index 1 in file order.
  ASSERT_EQ(config->Groups.size(), 5u);
  const CPolicyGroup& first = Group(1);
  EXPECT_EQ(first.Name, "exe-only");
  EXPECT_FALSE(first.Check);
  // Only Recipients was given, and the policy has no senders to pass on.
  EXPECT_TRUE(first.Senders.empty());
  EXPECT_EQ(first.Recipients, Lines{"*@a.example"});
  // The policy's "*.exe" and "*.com" are gone, since a given list replaces the inherited one;
  // ExcludeByMime was not given and is inherited unchanged.
  EXPECT_EQ(first.IncludeByName, Lines{"*.bat"});
  EXPECT_EQ(first.ExcludeByMime, Lines{"text/*"});
  EXPECT_EQ(first.AdminNotifyAddress, "other@example.org");
  EXPECT_EQ(first.QuarantinePath, dir / "other");
  EXPECT_EQ(first.BackupPath, dir / "backup");
  // "none" overrides the policy's "infected,error" with an empty set.
  EXPECT_TRUE(first.NotifyAdmin.empty());
  EXPECT_EQ(first.ActionInfected, ACTION_PLACEHOLDER);
  EXPECT_EQ(first.ActionDisinfected, ACTION_CURE);
  EXPECT_EQ(first.NotifyAdminTemplate, "group admin");
  EXPECT_EQ(first.NotifySenderTemplate, "sender");

  // A later group takes the policy's list again, not the earlier group's.
  const CPolicyGroup& later = Group(2);
  EXPECT_EQ(later.Name, "later");
  EXPECT_EQ(later.Senders, Lines{"*@b.example"});
  EXPECT_EQ(later.IncludeByName, (Lines{"*.exe", "*.com"}));
  EXPECT_TRUE(later.Check);
  EXPECT_EQ(later.AdminNotifyAddress, "admin@example.org");
  EXPECT_EQ(later.ActionInfected, ACTION_REMOVE);
  EXPECT_EQ(later.NotifyAdmin, (CheckStatusSet{4, 6}));
  EXPECT_EQ(Group(3).Name, "");
  EXPECT_EQ(Group(4).Name, "a:b");
  // Within one section a repeated key still collects its values, although the finished list
  // replaces the inherited one.
  EXPECT_EQ(Group(4).Recipients, (Lines{"x", "y"}));

  // Starts as true so that the false taken from the group is visible.
  bool check = true;
  std::string name;
  // The sender fits "later" and the recipient fits "exe-only"; the earlier entry wins. The policy
  // stands before both, but it serves only as the fallback.
  FindGroup(config->Groups, "s@b.example", "r@a.example", check, name);
  EXPECT_EQ(name, "exe-only");
  EXPECT_FALSE(check);
}

// Covers a group that ends before any policy section, one without senders or recipients, one with
// wrong actions and addresses, and one whose placeholder text is empty.
TEST_F(ConfigTest, GroupProblems) {
  EXPECT_EQ(Load(Base() + "[vestra.group:early]\nRecipients=*\n" + Policy() +
                 "[vestra.group:empty]\nCheck=yes\n"
                 "[vestra.group:bad-values]\nRecipients=*\nActionSuspicious=cure\nActionError=cure\n"
                 "ActionProtected=cure\nActionFiltered=cure\n"
                 "NotifyFromAddress=nobody\nAdminNotifyAddress=broken\n"
                 "[vestra.group:placeholders]\nRecipients=*\nPlaceholderTemplate=" +
                 dir / "empty.tpl" + "\nActionError=placeholder\nActionFiltered=placeholder\n"),
            -2);
  // Address errors arise while the keys are read and so come before the cure errors, which arise
  // at the end of the section. Those follow the order of the checks in CommitGroup, not that of
  // the file: filtered comes before error. The last group reports its missing placeholder once
  // although two actions use it.
  EXPECT_EQ(Errors(), (Lines{"Not found [vestra.policy] group but new group definition started.",
                             "Not filled senders and recipients in this group.",
                             "[vestra.group:bad-values]:NotifyFromAddress Invalid address",
                             "[vestra.group:bad-values]:AdminNotifyAddress Invalid address",
                             "invalid value cured for suspicious", "invalid value cured for protected",
                             "invalid value cured for filtered", "invalid value cured for error",
                             "[vestra.group:placeholders]:PlaceholderTemplate Cannot read template file " +
                                 dir / "empty.tpl" + ": it is empty",
                             "placeholder is not defined"}));
  // Groups with cure or placeholder errors are kept; the other two are dropped.
  ASSERT_EQ(config->Groups.size(), 3u);
  EXPECT_EQ(Group(1).Name, "bad-values");
  // The broken address was stored as empty, and CommitGroup keeps the inherited address in that
  // case.
  EXPECT_EQ(Group(1).AdminNotifyAddress, "admin@example.org");
  EXPECT_EQ(Group(2).Name, "placeholders");
}

// The appended line still belongs to the policy section because Policy() ends inside it.
// CommitPolicy accepts the word, and the single error comes from the group, whose check runs on
// inherited values too.
TEST_F(ConfigTest, CureInThePolicyFailsEveryGroupThatInheritsIt) {
  std::string policy = Policy("ActionInfected") + "ActionInfected=cure\n";
  EXPECT_EQ(Load(Base() + policy + "[vestra.group:g]\nRecipients=*\n"), -2);
  EXPECT_EQ(Errors(), Lines{"invalid value cured for infected"});
}

// The second section gives only two keys and still loads, because the raw policy values stay from
// the first: "*.pif" is added to the list, Check is overwritten, and the action words are still
// there for ParseAction.
TEST_F(ConfigTest, SecondPolicySectionAddsToListsAndAnotherPolicyGroup) {
  ASSERT_EQ(Load(Base() + Policy() + "[vestra.policy]\nIncludeByName=*.pif\nCheck=no\n"), 0)
      << ::testing::PrintToString(Errors());
  ASSERT_EQ(config->Groups.size(), 2u);
  EXPECT_EQ(Group(1).Name, "policy");
  EXPECT_FALSE(Group(1).Check);
  EXPECT_EQ(Group(1).IncludeByName, (Lines{"*.exe", "*.com", "*.pif"}));
  bool check = true;
  std::string name;
  // Neither entry has senders or recipients to match, so the fallback decides. It takes the last
  // group named "policy", the one with Check off, and stores the recipient there.
  FindGroup(config->Groups, "s", "r", check, name);
  EXPECT_FALSE(check);
  EXPECT_EQ(config->Groups[1].MessageRecipients, Lines{"r"});
}

// Unlike other bad values, an action word that cannot be read is not collected as an error: the
// exception leaves Load, which then returns no code.
TEST_F(ConfigTest, WrongActionWordsEndTheLoadWithAnException) {
  try {
    // With the key left out its value is empty, so ParseAction throws with nothing after the
    // colon.
    Load(Base() + Policy("ActionError"));
    // Without this line a load that does not throw would let the test pass.
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid value :");
  }
  try {
    // Here the policy is complete and the refused word comes from the group, so it appears in the
    // text.
    Load(Base() + Policy() + "[vestra.group:g]\nRecipients=*\nActionError=delete\n");
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid value :delete");
  }
}

TEST_F(ConfigTest, ErrorsAtSectionEndCarryTheHeaderLine) {
  // A section ends only when the next header is read, so the error carries the line of
  // [vestra.ave] and not that of the group's own header. Check alone does not make the group
  // valid, since it names neither senders nor recipients.
  EXPECT_EQ(Load(Base() + Policy() + "[vestra.group:g]\nCheck=no\n[vestra.ave]\n"), -2);
  // Base() has 11 lines and Policy() 24: the header that ends the group is line 38.
  EXPECT_EQ(config->GetErrors(), Lines{"Config error in line 38: Not filled senders and recipients in this group."});
}

}  // namespace

namespace {

// The first template that tplverify's check refuses, named by its key and
// group; the groups in their order, DSNTemplate last.
TEST(ConfigTemplates, NameTheFirstTemplateTheCheckRefuses) {
  // Filled by hand without a load, because only the template check is under test. The faults are
  // added from the last template checked to the first and none is repaired, so each new message
  // also proves that its template is checked before the ones already broken.
  CSMTPInterceptorConfig config;
  CPolicyGroup policy;
  policy.Name = "policy";
  policy.NotifyAdminTemplate = "fine %SENDER%\n";
  CPolicyGroup sales = policy;
  sales.Name = "sales";
  // The list holds copies, so the later changes have to go through config.Groups and not through
  // the two local variables.
  config.Groups = {policy, sales};
  config.DSNTemplate = "<FOR RECIPIENT==\"*\">%RCPT_ADDR%</FOR>";
  // The templates left empty in both groups pass the check as well.
  EXPECT_EQ(TemplateError(config), "");

  // A closing tag without an opening one is found by counting, so this message gives no line
  // number.
  config.DSNTemplate = "x</FOR>";
  EXPECT_EQ(TemplateError(config),
            "template DSNTemplate: Number of \"<FOR\" tags is not the same as number of \"</FOR>\" tags");
  config.Groups[1].PlaceholderTemplate = "a\n<FOR PART==\"*\">%PARTNAME%\n";
  EXPECT_EQ(TemplateError(config),
            "template PlaceholderTemplate of group \"sales\": \"<FOR\" tag without its \"</FOR>\", line 2");
  // A single "=" is not accepted as a comparison. The group called "policy" is at index 0, so its
  // error hides the one in "sales".
  config.Groups[0].NotifySenderTemplate = "<FOR OUTCOME=\"blocked\">x</FOR>";
  EXPECT_EQ(TemplateError(config),
            "template NotifySenderTemplate of group \"policy\": \"<FOR\" tag without \"==\" or \"!=\" between its "
            "name and its mask, line 1");
}

}  // namespace
