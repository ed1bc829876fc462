// Profile texts: lookups, edits in place, line ends, and what may not be
// written.
#include "updater/frontend/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "updater/frontend/tests/scratch_folder.h"
#include "updater/frontend/text_file.h"

namespace {

TEST(ProfileTextTest, Edits) {
  const struct {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      // A new file: an empty line, the header, the key line, a line end.
      {"", "s", "k", "v", "\n[s]\nk=v\n"},
      // An existing key keeps its place; the other keys keep their order.
      {"[s]\na=1\nk=old\nb=2\n", "s", "k", "new", "[s]\na=1\nk=new\nb=2\n"},
      // A new key goes to the end of its section, before the next one.
      {"[s]\na=1\n\n[t]\nx=1\n", "s", "k", "v", "[s]\na=1\nk=v\n[t]\nx=1\n"},
      // A key line with a blank but no "=" is found, and replaced.
      {"[s]\nk oops\n", "s", "k", "v", "[s]\nk=v\n"},
      // CRLF files get CRLF in the added lines.
      {"[s]\r\na=1\r\n", "s", "k", "v", "[s]\r\na=1\r\nk=v\r\n"},
      // Deleting the last section leaves the text before it.
      {"[s]\na=1\n[t]\nx=1\n", "t", nullptr, nullptr, "[s]\na=1\n"},
      {"[s]\na=1\n[t]\nx=1\n", "s", nullptr, nullptr, "[t]\nx=1\n"},
      // Deleting a key, and deleting what is not there.
      {"[s]\na=1\nk=2\n", "s", "k", nullptr, "[s]\na=1\n"},
      {"[s]\na=1\n", "t", nullptr, nullptr, "[s]\na=1\n"},
      {"[s]\na=1\n", "t", "k", nullptr, "[s]\na=1\n"},
      // A header inside a value is no header: the section is added.
      {"[a]\nk=x [s]\n", "s", "k", "v", "[a]\nk=x [s]\n[s]\nk=v\n"},
  };
  for (const auto& c : cases) {
    ProfileText text(c.before);
    EXPECT_EQ(text.Write(c.section, c.key, c.value), kProfileOk) << c.before;
    EXPECT_EQ(text.Text(), c.after) << c.before;
  }
}

TEST(ProfileTextTest, Lookups) {
  ProfileText text("[s]\nempty=\nk = v  \nbad x\nkey2=2\n[t]\nk=t\n");
  std::string value;
  EXPECT_EQ(text.Get("s", "empty", value), kProfileOk);
  EXPECT_EQ(value, "");
  EXPECT_EQ(text.Get("s", "k", value), kProfileOk);
  EXPECT_EQ(value, "v");
  EXPECT_EQ(text.Get("s", "bad", value), kProfileNotFound);
  EXPECT_EQ(text.Get("s", "key", value), kProfileNotFound);
  EXPECT_EQ(text.Get("t", "k", value), kProfileOk);
  EXPECT_EQ(value, "t");
  EXPECT_EQ(text.Get("u", "k", value), kProfileNotFound);
  EXPECT_EQ(text.Get("t", nullptr, value), kProfileOk);
  EXPECT_EQ(value, "k=t");
}

TEST(ProfileTextTest, LineBreaksAreRefused) {
  ProfileText text("[s]\nk=v\n");
  EXPECT_EQ(text.Write("s", "k", "a\n[x]\nk=evil"), kProfileRefused);
  EXPECT_EQ(text.Write("s", "k\r", "v"), kProfileRefused);
  EXPECT_EQ(text.Write("s\nx", "k", "v"), kProfileRefused);
  EXPECT_EQ(text.Text(), "[s]\nk=v\n");
}

TEST(ProfileFileTest, WritesWholeFilesWithPrivateMode) {
  TempFolder scratch;
  const std::string path = scratch.path() + "/p.conf";
  std::string value;
  EXPECT_EQ(ProfileGetString(path, "s", "k", value), kProfileIoError);
  EXPECT_EQ(ProfileWriteString(path, "s", "k", "v"), kProfileOk);
  EXPECT_EQ(*ReadWholeFile(path), "\n[s]\nk=v\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ProfileGetString(path, "s", "k", value), kProfileOk);
  EXPECT_EQ(value, "v");
}

TEST(NextListTokenTest, SplitsAtCommaAndSemicolon) {
  const std::string text = "a,,b;c";
  std::vector<std::string> tokens;
  std::string token;
  size_t position = 0;
  while (auto next = NextListToken(text, position, token, 4096)) {
    tokens.push_back(token);
    position = *next;
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(NextListToken("abcdef", 0, token, 3), 6u);
  EXPECT_EQ(token, "ab");
}

}  // namespace
