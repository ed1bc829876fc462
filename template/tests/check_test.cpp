// The template check: what it raises that an expansion passes over, and the
// error text it gives.
#include "template/check.h"

#include <gtest/gtest.h>

#include <string>

#include "template/lang_error.h"
#include "template/parse.h"

namespace {

struct CheckCase {
  std::string text;
  int code;
  unsigned line;
};

// The error check_template raises for the text; code 0 when it passes.
CheckCase Checked(const std::string& text) {
  try {
    vorn::check_template(text);
  } catch (const vorn::zum_lang_err& e) {
    return {text, e.code(), e.line()};
  }
  return {text, 0, 0};
}

// Whether an expansion for a message accepts the text.
bool Expands(const std::string& text) {
  vorn::lang_parser parser(text, "");
  std::string out;
  try {
    vorn::parse(parser, vorn::lang_context("ZUM_LANGUAGE", "5.0"), out);
  } catch (const vorn::zum_lang_err&) {
    return false;
  }
  return true;
}

// What an expansion lets pass, a check names: the mistake and its line.
TEST(CheckTemplate, NamesWhatAnExpansionPassesOver) {
  const CheckCase cases[] = {
      {"<FOR A==\"*\">body\n", vorn::kErrUnclosedFor, 1},
      {"a\n\n<FOR A==\"*\">x</FOR><FOR B==\"*\">\n<FOR C!=\"*\">\n</FOR>\n", vorn::kErrUnclosedFor, 3},
      {"<FOR X=1>%V%</FOR>", vorn::kErrForOperator, 1},
      {"\n<FOR PART=\"*\">%PARTNAME%</FOR>", vorn::kErrForOperator, 2},
      {"<FOR PART!\"*\">x</FOR>", vorn::kErrForOperator, 1},
      {"<FOR PART=%X%>x</FOR>", vorn::kErrForOperator, 1},
      {"<FOR PART>x</FOR>", vorn::kErrForOperator, 1},
      {"<IF X=1>yes</IF>", vorn::kErrUnknownTag, 1},
      {"a\nb < c\n", vorn::kErrUnknownTag, 2},
      // The text ends inside a tag or a reference.
      {"abc<FOR X", 10, 1},
      {"x\nabc%NAME", 10, 2},
  };
  for (const CheckCase& c : cases) {
    const CheckCase found = Checked(c.text);
    EXPECT_EQ(found.code, c.code) << c.text;
    EXPECT_EQ(found.line, c.line) << c.text;
  }
  // An expansion for a message stays as it was: it takes these.
  for (const char* text : {"<FOR A==\"*\">body\n", "abc%NAME", "abc<FOR X"}) EXPECT_TRUE(Expands(text)) << text;
  EXPECT_STREQ(vorn::zum_lang_err(vorn::kErrUnclosedFor, 3).message(), "\"<FOR\" tag without its \"</FOR>\", line 3");
}

TEST(CheckTemplate, PassesWhatIsCorrectAndRaisesTheRest) {
  for (const std::string text : {"", "plain\n", "Dear %RECIPIENT%,\n<DEF X=\"v%TAB%\"/># note <FOR\n",
                                 "<FOR A==\"*\"><FOR B!=\"x\">%B%</FOR></FOR>\n", "<FOR A == \"*\">x</FOR>",
                                 "\\<IF X=1>\n", "a\\\nb", "a # <IF"}) {
    EXPECT_EQ(Checked(text).code, 0) << text;
  }
  // Errors the expansion raises are raised as they were, in bodies too.
  EXPECT_EQ(Checked("<FOR A==\"*\">\n<<</FOR>").code, 3);
  EXPECT_EQ(Checked("x</FOR>").code, 17);
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<FOR A==\"*\">";
  EXPECT_THROW(vorn::check_template(nested), vorn::lang_nesting_error);
}

// One text for each verdict, whichever error the check raised: tplverify
// prints it and a reload logs it.
TEST(CheckTemplate, TemplateErrorIsTheMessageOfEitherError) {
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<FOR A==\"*\">";
  EXPECT_EQ(vorn::template_error(nested), "FOR tags are nested too deeply");
  EXPECT_EQ(vorn::template_error("a\n<FOR X=1>%V%</FOR>"),
            "\"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line 2");
  EXPECT_EQ(vorn::template_error("plain\n"), "");
}

}  // namespace
