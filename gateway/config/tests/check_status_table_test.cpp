// The one status table: every status's words and the group's action for it
// come from its row, and the words read and written stay as they were.
#include "gateway/config/check_status_table.h"

#include <gtest/gtest.h>

#include "gateway/config/policy_group.h"

namespace {

TEST(CheckStatusTableTest, EachRowGivesItsWordsAndItsGroupAction) {
  struct Case {
    int32_t status;
    const char* name;
    const char* template_word;
    const char* config_word;
  };
  const Case cases[] = {
      {CS_CLEAN, "CLEAN", "CLEAN", nullptr},
      {CS_CURED, "CURED", "CURED", "disinfected"},
      {CS_SUSPICION, "SUSPICION", "SUSPICION", "suspicious"},
      {CS_PROTECTED, "PROTECTED", "PROTECTED", "protected"},
      {CS_ERROR, "ERROR", "ERROR", "error"},
      {CS_FILTERED, "FILTERED", "FILTERED", "filtered"},
      {CS_DETECTED, "DETECTED", "INFECTED", "infected"},
  };
  ASSERT_EQ(CheckStatuses().size(), std::size(cases));
  CheckStatusSet all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckStatusRow* row = FindCheckStatus(c.status);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_STREQ(row->template_word, c.template_word);
    if (!c.config_word) {
      EXPECT_EQ(row->config_word, nullptr);
      continue;
    }
    all.insert(c.status);
    EXPECT_EQ(ParseStatusList(c.config_word), CheckStatusSet{c.status});
    // The group's action for the status is its own field, and no other's.
    CPolicyGroup group;
    group.*row->action = ACTION_REMOVE;
    for (const Case& other : cases)
      EXPECT_EQ(group.ActionFor(other.status), other.status == c.status ? ACTION_REMOVE : ACTION_PASS) << other.name;
  }
  EXPECT_EQ(ParseStatusList("ALL"), all);
  EXPECT_EQ(FindCheckStatus(CS_DETECTED + 1), nullptr);
}

TEST(CheckStatusTableTest, ActionsAreReadInTheConfigurationsWordsAndShownInTheTemplates) {
  const std::pair<const char*, const char*> words[] = {
      {"pass", "pass"}, {"remove", "remove"}, {"cure", "cured"}, {"placeholder", "placeholder"}};
  for (const auto& [config, shown] : words) {
    const int32_t action = ParseAction(config);
    ASSERT_NE(FindPolicyAction(action), nullptr) << config;
    EXPECT_STREQ(FindPolicyAction(action)->template_word, shown);
  }
  EXPECT_THROW(ParseAction("cured"), EInvalidValue);
}

}  // namespace
