// The INI reader: sections and keys, malformed lines, includes at any depth
// and values read from list files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config/ini_file_reader.h"
#include "gateway/config/tests/write_under.h"

namespace {

// Records every event as text: "[name]" for sections, "key|value" for keys.
class RecordingConfig : public CBasicConfig {
 public:
  void SetDefaults() override { events.push_back("defaults"); }
  // Shows whether Load got as far as the checks.
  void Check() override { checked = true; }
  // The base class is called first here and in OnKey, so recording an event does not replace its
  // own handling.
  void OnSection(const std::string& name) override {
    CBasicConfig::OnSection(name);
    events.push_back("[" + name + "]");
  }
  void OnKey(const std::string& key, const std::string& value) override {
    CBasicConfig::OnKey(key, value);
    events.push_back(key + "|" + value);
  }
  // Lets a test report an error once loading is over, as a check would.
  void AddCheckError(const std::string& text) { AddError(text); }

  std::vector<std::string> events;
  bool checked = false;
};

using Lines = std::vector<std::string>;

// The code is 0 for a load without errors, -1 when the main file cannot be opened and -2 when
// errors were collected.
struct LoadResult {
  int code;
  Lines events;
  Lines errors;
};

LoadResult LoadFile(const std::string& path) {
  RecordingConfig config;
  CIniFileReader reader(path);
  const int code = config.Load(reader);
  // Relies on Load calling SetDefaults before it passes on any line: without that first event a
  // real one would be lost, or begin() + 1 would run past the end.
  Lines events(config.events.begin() + 1, config.events.end());  // drop "defaults"
  return {code, events, config.GetErrors()};
}

// Each test gets a new fixture and so its own folder; files written by one test are not seen by
// another.
class ReaderTest : public ::testing::Test {
 protected:
  LoadResult Load(const std::string& text) { return LoadFile(WriteUnder(dir, "main.conf", text)); }
  TempFolder dir;
};

// A section keeps its inner blanks and loses what follows the bracket. A key ends at the first
// "=", so "A=b=c" gives "b=c". Only blanks at the end of a line are trimmed: " yes" and "  Spaced"
// keep theirs, and "#" after a value is part of it.
TEST_F(ReaderTest, LinesBecomeSectionsAndKeys) {
  const auto r = Load(
      "# comment\n"
      "; comment\n"
      "\n"
      "\r\n"
      "[ name ]\n"
      "[s] rest = ignored\n"
      "Key = yes\n"
      "A=b=c\n"
      "Key=\n"
      "  Spaced=1\n"
      "Key=1 # note\n"
      "Tail=v \t\r\n"
      "last=no-newline");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.errors, Lines{});
  EXPECT_EQ(r.events, (Lines{"[ name ]", "[s]", "Key| yes", "A|b=c", "Key|", "  Spaced|1", "Key|1 # note", "Tail|v",
                             "last|no-newline"}));
}

TEST_F(ReaderTest, MalformedLinesAreReportedAndReadingGoesOn) {
  const auto r = Load(
      "[s]\n"
      "   \n"
      "!include\n"
      "[open\n"
      "=value\n"
      "ok=1\n");
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.errors,
            (Lines{"Config error in line 2: not a key=value pair", "Config error in line 3: not a key=value pair",
                   "Config error in line 4: not a key=value pair", "Config error in line 5: not a key=value pair"}));
  EXPECT_EQ(r.events, (Lines{"[s]", "ok|1"}));
}

// The key reaches OnKey in spite of the error, so a caller must look at the code before using the
// values.
TEST_F(ReaderTest, KeyBeforeAnySectionIsAnErrorButStillPassedOn) {
  const auto r = Load("k=v\n");
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.errors, Lines{"Config error in line 1: key k belongs to no section"});
  EXPECT_EQ(r.events, Lines{"k|v"});
}

// The failure shows only in the code, as no error text is added. The config is built here because
// LoadFile does not return the checked flag.
TEST_F(ReaderTest, MissingMainFileSkipsChecks) {
  RecordingConfig config;
  CIniFileReader reader(dir / "absent.conf");
  EXPECT_EQ(config.Load(reader), -1);
  EXPECT_FALSE(config.checked);
  EXPECT_TRUE(config.GetErrors().empty());
}

TEST_F(ReaderTest, IncludesCarrySectionsBothWaysAndNoteNestedErrors) {
  // Written from the innermost file outwards, since each text contains the path of the next.
  const std::string inner = WriteUnder(dir, "inner.conf", "bad line\n[from-inner]\n");
  const std::string middle = WriteUnder(dir, "middle.conf", "x=1\n!include \"" + inner + "\"\nbroken\n");
  const std::string main = WriteUnder(dir, "main.conf", "[outer]\n!INCLUDE " + middle + "\r\ny=2\noops\n");
  const auto r = LoadFile(main);
  EXPECT_EQ(r.code, -2);
  // "x" is accepted in the included file because [outer] is still open there, and after the return
  // "y" belongs to [from-inner].
  EXPECT_EQ(r.events, (Lines{"[outer]", "x|1", "[from-inner]", "y|2"}));
  const std::string note_main = "include at file: " + main + " line: 2 \n\t\t";
  const std::string note_middle = "include at file: " + middle + " line: 2 \n\t\t";
  EXPECT_EQ(r.errors, (Lines{note_main + note_middle + "Config error in line 1: not a key=value pair",
                             note_main + "Config error in line 3: not a key=value pair",
                             "Config error in line 4: not a key=value pair"}));
}

TEST_F(ReaderTest, IncludeWithoutBlankAfterDirectiveWorks) {
  const std::string extra = WriteUnder(dir, "extra.conf", "[e]\nk=v\n");
  const auto r = Load("!include" + extra + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.events, (Lines{"[e]", "k|v"}));
}

TEST_F(ReaderTest, MissingIncludeStopsReadingAtEveryLevel) {
  const std::string middle = WriteUnder(dir, "middle.conf", "[m]\n!include nowhere.conf\nnever=1\n");
  const std::string main = WriteUnder(dir, "main.conf", "[s]\n\n\n\n!include " + middle + "\nlater=1\n");
  const auto r = LoadFile(main);
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.events, (Lines{"[s]", "[m]"}));
  const std::string note_main = "include at file: " + main + " line: 5 \n\t\t";
  const std::string note_middle = "include at file: " + middle + " line: 2 \n\t\t";
  EXPECT_EQ(r.errors,
            (Lines{note_main + note_middle + "Config error in line 0: Can not open include file: nowhere.conf",
                   note_main + "Config error in line 2: Can not open include file: " + middle}));
}

// Quotes are removed before the name is tested, so an empty pair ends the reading, whereas a bare
// "!include" is only a malformed line.
TEST_F(ReaderTest, EmptyIncludeNameStopsReading) {
  const auto r = Load("[s]\n!include \"\"\nk=v\n");
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.errors, Lines{"Config error in line 2: Include file name empty"});
  EXPECT_EQ(r.events, Lines{"[s]"});
}

TEST_F(ReaderTest, SelfIncludeIsBoundedInDepth) {
  // The path is needed before the file exists, because the file has to name itself.
  const std::string self = dir / "self.conf";
  WriteUnder(dir, "self.conf", "[s]\n!include " + self + "\n");
  const auto r = LoadFile(self);
  EXPECT_EQ(r.code, -2);
  // Every level that could open the file reports the failure of the one below.
  ASSERT_EQ(r.errors.size(), static_cast<size_t>(CIniFileReader::kMaxIncludeDepth + 1));
  // Searched for and not compared whole, since a note for every level stands before it. Errors
  // come deepest first, so the last one has a single note.
  EXPECT_NE(r.errors.front().find("Config error in line 0: Can not open include file: " + self), std::string::npos);
  EXPECT_EQ(r.errors.back(), "include at file: " + self + " line: 2 \n\t\t" +
                                 "Config error in line 2: Can not open include file: " + self);
}

// The key is passed on once for each line of the list, with the text around the file name
// repeated. The blank line counts as an empty value, which leaves two blanks in "from  to", and
// the last line needs no newline.
TEST_F(ReaderTest, FileValuesExpandOneValuePerLine) {
  const std::string hosts = WriteUnder(dir, "hosts", "10.0.0.1\n\n10.0.0.2");
  const auto r = Load("[s]\nRule=allow from FILE:" + hosts + " to any\nList=file:" + hosts + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.events, (Lines{"[s]", "Rule|allow from 10.0.0.1 to any", "Rule|allow from  to any",
                             "Rule|allow from 10.0.0.2 to any", "List|10.0.0.1", "List|", "List|10.0.0.2"}));
}

TEST_F(ReaderTest, UnreadableFileValueIsReportedAndKeptAsText) {
  // "/" binds tighter than "+", so dir / "none" becomes a path before the text is joined.
  const auto r = Load("[s]\na=file:\nb=x file:" + dir / "none" + " y\n");
  EXPECT_EQ(r.code, -2);
  // The empty name gives two errors for one line, an unreadable name just one; either way the key
  // is passed on once.
  EXPECT_EQ(r.errors, (Lines{"Config error in line 2: Invalid file name.", "Config error in line 2: Invalid file name:",
                             "Config error in line 3: Invalid file name:" + dir / "none"}));
  EXPECT_EQ(r.events, (Lines{"[s]", "a|file:", "b|x file:" + dir / "none" + " y"}));
}

TEST_F(ReaderTest, ChecksReportWithTheLineCountOfTheMainFile) {
  RecordingConfig config;
  const std::string inc = WriteUnder(dir, "inc.conf", "[a]\n[b]\n[c]\n[d]\n");
  CIniFileReader reader(WriteUnder(dir, "main.conf", "[s]\n!include " + inc + "\n[t]\n"));
  ASSERT_EQ(config.Load(reader), 0);
  config.AddCheckError("late");
  EXPECT_EQ(config.GetErrors(), Lines{"Config error in line 3: late"});
}

}  // namespace
