// Policy groups: status lists and action words, masks, the action for each
// status, and the group a sender and recipient fall in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config/policy_group.h"

namespace {

using Masks = std::vector<std::string>;

// The result is a set, so "Infected, Suspicious;ERROR" equals {2, 4, 6} whatever the order of its
// words. Commas and semicolons both separate, case is ignored, and blanks, tabs and carriage
// returns around a word are dropped.
TEST(ParseStatusList, WordsSeparatorsAndUnknowns) {
  EXPECT_EQ(ParseStatusList("Infected, Suspicious;ERROR"), (CheckStatusSet{6, 2, 4}));
  EXPECT_EQ(ParseStatusList("all"), (CheckStatusSet{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ParseStatusList(" disinfected ;protected,\tFILTERED\r"), (CheckStatusSet{1, 3, 5}));
  EXPECT_EQ(ParseStatusList("none"), CheckStatusSet{});
  EXPECT_EQ(ParseStatusList(""), CheckStatusSet{});
  // An unknown word is skipped without an exception and without losing its neighbours:
  // "infected,virus" still gives 6.
  EXPECT_EQ(ParseStatusList("infected,virus"), CheckStatusSet{6});
  EXPECT_EQ(ParseStatusList("clean"), CheckStatusSet{});
}

// Unlike a status list, an action must be one known word: anything else throws EInvalidValue
// instead of being skipped.
TEST(ParseAction, WordsAndRefusals) {
  EXPECT_EQ(ParseAction("pass"), ACTION_PASS);
  EXPECT_EQ(ParseAction("Remove"), ACTION_REMOVE);
  EXPECT_EQ(ParseAction(" Cure\t"), ACTION_CURE);
  EXPECT_EQ(ParseAction("\tplaceholder \r"), ACTION_PLACEHOLDER);
  // Blank text is refused too, and " pass x" shows that only the ends are trimmed: a valid first
  // word does not save the rest.
  for (const char* bad : {"delete", "", "  ", " pass x"}) {
    try {
      ParseAction(bad);
      // Recorded without throwing, so the loop still tries the remaining words.
      ADD_FAILURE() << "accepted: '" << bad << "'";
    } catch (const EInvalidValue& e) {
      // The message quotes the text untrimmed, so " pass x" gives "Invalid value : pass x".
      EXPECT_EQ(std::string(e.what()), std::string("Invalid value :") + bad);
    }
  }
}

TEST(MatchMaskList, CaseInsensitiveAndReportsMaskAsConfigured) {
  std::string matched = "untouched";
  // An empty mask matches nothing, and without a match the output string keeps its old content.
  EXPECT_FALSE(MatchMaskList({"", "*@other.org"}, "a@example.org", matched));
  EXPECT_EQ(matched, "untouched");
  // Both masks match here; the first in the list is reported, in the spelling of the configuration
  // and not of the address.
  EXPECT_TRUE(MatchMaskList({"*@Example.ORG", "*"}, "Boss@EXAMPLE.org", matched));
  EXPECT_EQ(matched, "*@Example.ORG");
}

// True means the text is filtered: an include mask matches, or the include list is empty while an
// exclude list is given, and no exclude mask matches. With both lists empty nothing is filtered.
TEST(MatchIncludeExclude, Table) {
  struct Case {
    Masks include, exclude;
    const char* text;
    bool result;
    const char* mask;
  } cases[] = {
      {{}, {}, "a.exe", false, ""},
      {{"*.exe"}, {}, "a.exe", true, "*.exe"},
      {{"*.exe"}, {}, "A.EXE", true, "*.exe"},  // names are compared without regard to case
      {{"*.EXE"}, {}, "a.exe", true, "*.EXE"},
      {{"*.exe"}, {}, "a.txt", false, ""},
      {{}, {"*.txt"}, "a.exe", true, ""},  // only an exclude list: everything else is filtered
      {{}, {"*.txt"}, "A.TXT", false, ""},
      {{"*.exe", "*"}, {"safe*"}, "Safe.exe", false, "*.exe"},
      {{"*.exe", "*"}, {"safe*"}, "run.exe", true, "*.exe"},
      {{"application/*"}, {"application/pdf"}, "Application/PDF", false, "application/*"},
  };
  for (const Case& c : cases) {
    // The mask is overwritten on every call, and emptied when no include mask matched. "Safe.exe"
    // ends with false but mask "*.exe", because the exclude list is applied after the include
    // match; callers must go by the result, not by the mask.
    std::string mask = "stale";
    EXPECT_EQ(MatchIncludeExclude(c.text, mask, c.include, c.exclude), c.result) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
  }
}

// Windows saves "e.scr." and "e.scr " as "e.scr": every name filter matches
// a name as written and as saved, whichever reading filters it.
TEST(PolicyGroup, NamesAsWindowsSavesThem) {
  // Each reading goes through both lists on its own. "x.scr." as written does not match "*.scr",
  // and as saved it matches but is excluded, so neither reading filters it. "a.txt." as written
  // matches "*" and escapes "*.txt", which is enough to filter it.
  struct Case {
    Masks include, exclude;
    const char* name;
    bool filtered;
    const char* mask;
  } cases[] = {
      {{"*.scr"}, {}, "e.scr.", true, "*.scr"},
      {{"*.scr"}, {}, "e.scr ", true, "*.scr"},
      {{"*.scr"}, {}, "e.SCR. . .", true, "*.scr"},
      {{"*.scr"}, {}, "e.scr.txt", false, ""},
      {{"*.scr"}, {}, "...", false, ""},
      {{"*."}, {}, "e.", true, "*."},  // the name as written still counts
      {{"*"}, {"*.txt"}, "a.exe.", true, "*"},
      {{"*"}, {"*.txt"}, "a.txt.", true, "*"},      // as written it is not excluded
      {{"*.scr"}, {"x.scr"}, "x.scr.", false, ""},  // saved as x.scr, which is exempt
  };
  for (const Case& c : cases) {
    CPolicyGroup g;
    g.IncludeByName = c.include;
    g.ExcludeByName = c.exclude;
    std::string mask;
    EXPECT_EQ(g.MatchesName({c.name}, mask), c.filtered) << c.name;
    // The mask has a meaning only for a filtered name, so it is not compared otherwise.
    if (c.filtered) {
      EXPECT_EQ(mask, c.mask) << c.name;
    }
  }
  // Trailing dots and blanks are removed in any mixture, not just one of them.
  EXPECT_EQ(WindowsSavedName("e.scr . "), "e.scr");
}

// The order of names comes before the order of masks: "readme.txt" matches neither mask, "X.COM"
// matches the second, and "y.exe" is not reported although its mask stands first.
TEST(PolicyGroup, MatchesNameTakesFirstPassingName) {
  CPolicyGroup g;
  g.IncludeByName = {"*.exe", "*.com"};
  std::string mask;
  EXPECT_FALSE(g.MatchesName({}, mask));
  EXPECT_TRUE(g.MatchesName({"readme.txt", "X.COM", "y.exe"}, mask));
  EXPECT_EQ(mask, "*.com");
  g.IncludeByMime = {"audio/*"};
  EXPECT_TRUE(g.MatchesMime("Audio/X-WAV", mask));
  EXPECT_FALSE(g.MatchesMime("text/plain", mask));
}

// WorstStatus keeps the highest status, so adding 1 after 6 leaves 6. Each flag is raised once any
// added status is in its list and stays raised: 6 sets bBlock, and the later 1 sets
// bNotifyRecipient without clearing it.
TEST(PolicyGroup, AddStatusFoldsWorstAndFlags) {
  CPolicyGroup g;
  g.BlockMessage = {6};
  g.NotifyAdmin = {1, 6};
  g.NotifySender = {2};
  g.NotifyRecipient = {1};
  g.SaveInQB = {4};
  g.AddStatus(6);
  g.AddStatus(1);
  EXPECT_EQ(g.WorstStatus, 6);
  EXPECT_TRUE(g.bBlock);
  EXPECT_TRUE(g.bNotifyAdmin);
  EXPECT_FALSE(g.bNotifySender);
  EXPECT_TRUE(g.bNotifyRecipient);
  EXPECT_FALSE(g.bSave);

  // The list holds a copy of g with the folded statuses still in it, so ResetGroups has real
  // values to clear along with the recipients.
  CPolicyGroupList list{g};
  list[0].AddRecipient("r@x");
  ResetGroups(list);
  EXPECT_EQ(list[0].WorstStatus, 0);
  EXPECT_FALSE(list[0].bBlock || list[0].bNotifyAdmin || list[0].bNotifyRecipient);
  EXPECT_FALSE(list[0].HasRecipients());
}

TEST(PolicyGroup, ActionForEachStatus) {
  CPolicyGroup g;
  g.ActionDisinfected = 1;
  g.ActionSuspicious = 2;
  g.ActionProtected = 3;
  g.ActionError = 1;
  g.ActionFiltered = 2;
  g.ActionInfected = 3;
  // Indexed by status, with neighbouring statuses given different actions so that an off-by-one
  // lookup fails. Statuses 0 and 7 lie outside the configured range of 1 to 6 and give 0.
  const int32_t expected[] = {0, 1, 2, 3, 1, 2, 3, 0};
  for (int32_t s = 0; s <= 7; ++s) EXPECT_EQ(g.ActionFor(s), expected[s]) << s;
  EXPECT_EQ(g.ActionFor(-1), 0);
}

// A part acted on as one though it holds parts of several statuses takes
// the action of the most severe of them that does not pass.
TEST(PolicyGroup, ActionForAllTakesTheMostSevereThatActs) {
  // Protected passes, so together with a suspicion it is skipped and the suspicion's removal
  // applies. An error outranks a suspicion and gives the placeholder, while a detection outranks
  // the error and gives removal again.
  CPolicyGroup g;
  g.ActionSuspicious = ACTION_REMOVE;
  g.ActionProtected = ACTION_PASS;
  g.ActionError = ACTION_PLACEHOLDER;
  g.ActionInfected = ACTION_REMOVE;
  const std::pair<CheckStatusSet, int32_t> cases[] = {
      {{}, ACTION_PASS},
      {{CS_CLEAN}, ACTION_PASS},
      {{CS_PROTECTED}, ACTION_PASS},
      {{CS_SUSPICION, CS_PROTECTED}, ACTION_REMOVE},
      {{CS_SUSPICION, CS_ERROR}, ACTION_PLACEHOLDER},
      {{CS_CLEAN, CS_ERROR, CS_DETECTED}, ACTION_REMOVE},
  };
  for (const auto& [statuses, action] : cases) {
    EXPECT_EQ(g.ActionForAll(statuses), action) << ::testing::PrintToString(statuses);
  }
}

CPolicyGroup Group(const char* name, Masks senders, Masks recipients, bool check = true) {
  CPolicyGroup g;
  g.Name = name;
  g.Senders = std::move(senders);
  g.Recipients = std::move(recipients);
  g.Check = check;
  return g;
}

// Groups are tried in list order, and a group with only one mask list is decided by that list
// alone. If none matches, the last group named "policy" in any case is taken, here "POLICY" at
// index 5 and not the one at index 0.
TEST(FindGroup, FirstMatchingGroupElseLastPolicy) {
  CPolicyGroupList groups{
      Group("policy", {}, {}, true),
      Group("none", {}, {}),  // neither masks: never chosen by matching
      Group("from-boss", {"boss@*"}, {}, false),
      Group("sales", {}, {"*@sales.example"}),
      Group("also-sales", {}, {"*@SALES.example"}),
      Group("POLICY", {}, {}, false),
  };
  struct Case {
    const char* sender;
    const char* recipient;
    const char* group;
    bool check;
  } cases[] = {
      {"boss@corp", "anyone@anywhere", "from-boss", false},
      {"BOSS@corp", "x@sales.example", "from-boss", false},
      {"clerk@corp", "X@Sales.Example", "sales", true},
      {"clerk@corp", "x@elsewhere", "POLICY", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that left it unset would fail.
    bool check = !c.check;
    std::string name;
    FindGroup(groups, c.sender, c.recipient, check, name);
    EXPECT_EQ(name, c.group) << c.recipient;
    EXPECT_EQ(check, c.check) << c.recipient;
  }
  // FindGroup also adds the recipient, spelled as given, to the group it chose. The groups are
  // shared by all the cases above, so these lists build up in the order of the calls.
  EXPECT_EQ(groups[2].MessageRecipients, (Masks{"anyone@anywhere", "x@sales.example"}));
  EXPECT_EQ(groups[3].MessageRecipients, Masks{"X@Sales.Example"});
  EXPECT_EQ(groups[5].MessageRecipients, Masks{"x@elsewhere"});
  EXPECT_FALSE(groups[0].HasRecipients());
}

// The sender "x@a" alone is not enough for "pair": "y@c" misses "*@b", so the message falls back
// to "policy".
TEST(FindGroup, SenderAndRecipientMustBothMatchWhenBothGiven) {
  CPolicyGroupList groups{Group("policy", {}, {}), Group("pair", {"*@a"}, {"*@b"})};
  bool check = false;
  std::string name;
  FindGroup(groups, "x@a", "y@c", check, name);
  EXPECT_EQ(name, "policy");
  FindGroup(groups, "x@a", "y@b", check, name);
  EXPECT_EQ(name, "pair");
}

// Callers must set both outputs beforehand, since a search that finds nothing reports it in no
// other way here. An empty list is handled alike.
TEST(FindGroup, NoMatchAndNoPolicyLeavesOutputsAlone) {
  CPolicyGroupList groups{Group("only", {}, {"*@b"})};
  bool check = false;
  std::string name = "unchanged";
  FindGroup(groups, "x", "y@c", check, name);
  EXPECT_EQ(name, "unchanged");
  CPolicyGroupList empty;
  FindGroup(empty, "x", "y@b", check, name);
  EXPECT_EQ(name, "unchanged");
}

}  // namespace
