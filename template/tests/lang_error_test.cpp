// Template errors: their message texts and value semantics.
#include "template/lang_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(LangError, MessageIsTextOfCodeFollowedByLine) {
  const struct {
    int code;
    unsigned line;
    const char* message;
  } cases[] = {
      {1, 3, "Unexpected escape-char in the declaration, line 3"},
      {2, 3, "Unexpected char in the declaration, line 3"},
      {3, 3, "Unexpected '<' in the declaration, line 3"},
      {4, 3, "Unexpected '>' in the declaration, line 3"},
      {5, 3, "Unexpected '/' in the declaration, line 3"},
      {6, 3, "Unexpected '%' in the declaration, line 3"},
      {7, 3, "Unexpected space-char in the declaration, line 3"},
      {8, 3, "Unexpected '=' in the declaration, line 3"},
      {9, 3, "Unexpected '\"' in the declaration, line 3"},
      {10, 3, "Unexpected end of line in the declaration, line 3"},
      {11, 7, "Macro name too long, line 7"},
      {12, 3, "Iterator name too long, line 3"},
      {13, 3, "Iterator value too long, line 3"},
      {14, 3, "Variable name too long, line 3"},
      {15, 3, "Variable value too long, line 3"},
      {16, 4294967295u, "Parsing result too long, line 4294967295"},
      {17, 0, "Number of \"<FOR\" tags is not the same as number of \"</FOR>\" tags."},
      {18, 3, "\"<FOR\" tag without its \"</FOR>\", line 3"},
      {19, 3, "\"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line 3"},
      {20, 3, "Unknown tag: the tags are <FOR ...>, </FOR> and <DEF .../> (\\< writes a '<' in text), line 3"},
      {1, 0, "Unexpected escape-char in the declaration, line "},
      {0, 5, "5"},
      {21, 5, "5"},
      {-1, 5, "5"},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    const vorn::zum_lang_err e(c.code, c.line);
    // Compares characters, since message() gives a C string and EXPECT_EQ would compare pointers.
    EXPECT_STREQ(e.message(), c.message) << "code " << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.line(), c.line);
  }
}

TEST(LangError, CopiesAndAssignmentsAreIndependentValues) {
  // Held on the heap so that it can be destroyed while its copies are still in use.
  auto first = std::make_unique<vorn::zum_lang_err>(11, 7);
  vorn::zum_lang_err copy(*first);
  // Starts with another code and line, so the checks below fail if the assignment leaves either
  // one, or the message, unchanged.
  vorn::zum_lang_err assigned(17, 0);
  assigned = *first;
  assigned = assigned;
  // The original is gone before any message is read; a copy that pointed into its storage would
  // now read freed memory.
  first.reset();
  EXPECT_STREQ(copy.message(), "Macro name too long, line 7");
  EXPECT_STREQ(assigned.message(), "Macro name too long, line 7");
  EXPECT_EQ(assigned.code(), 11);
  EXPECT_EQ(assigned.line(), 7u);
}

}  // namespace
