// vestra's command line: the accepted option combinations, usage errors,
// and the values and paths it keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "gateway/daemon/startup_settings.h"

namespace {
// Takes the arguments by value because argv needs writable characters. The pointers last only for
// this call, which is enough since the settings keep their own strings.
bool Parse(std::vector<std::string> args, StartupSettings& settings) {
  // The parser starts at index 1 and wants a count of exactly 2 for "-V", so the program name must
  // be there. It goes in before the pointers are taken, as inserting moves the strings.
  args.insert(args.begin(), "vestra");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), settings);
}

TEST(CommandLineTest, AcceptedCombinations) {
  struct Case {
    std::vector<std::string> args;
    // What stays switched on, the reverse of the no_ flags; hence the negations in the checks
    // below.
    bool daemon, pid, owner;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{"-dno"}, false, false, false},
      {{"-ond"}, false, false, false},
      {{"-do"}, false, true, false},
      {{"-on"}, true, false, false},
      {{"-nd"}, false, false, true},
      {{"-d", "-n", "-o"}, false, false, false},
      {{"--no-daemon", "--no-pid-file", "--no-change-owner"}, false, false, false},
      {{"-o", "-do"}, false, true, false},  // only "-o" alone and "-dno" refuse a second owner flag
  };
  for (const Case& c : cases) {
    StartupSettings s;
    ASSERT_TRUE(Parse(c.args, s)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(!s.no_daemon, c.daemon);
    EXPECT_EQ(!s.no_pid_file, c.pid);
    EXPECT_EQ(!s.no_change_owner, c.owner);
    EXPECT_FALSE(s.help);
  }
}

TEST(CommandLineTest, UsageErrors) {
  // Covers the help forms, options without their value, conflicts in both orders, empty long
  // values, repeats and unknown forms. Help belongs here because the parser reports it as a
  // refusal with help set.
  const std::vector<std::vector<std::string>> cases = {
      {"-?"},
      {"--help"},
      {"-V", "-d"},
      {"-d", "-V"},
      {"-l"},
      {"-c"},
      {"-p"},
      {"-u"},
      {"-t"},
      {"-u", "x", "-o"},
      {"-o", "-u", "x"},
      {"-o", "--user=x"},
      {"-p", "/x.pid", "-n"},
      {"-n", "-p", "/x.pid"},
      {"-n", "-dno"},
      {"-u", "x", "-do"},
      {"--conf-file="},
      {"--pid-file="},
      {"-d", "-d"},
      {"-o", "-o"},
      {"-c", "/a", "-c", "/b"},
      {"-l", "3", "-l", "4"},
      {"-t", "/a", "--trace-file=/b"},
      {"-x"},
      {"-dnoo"},
  };
  for (const auto& args : cases) {
    // Fresh for each case, since values left by an earlier one would themselves cause refusals.
    StartupSettings s;
    EXPECT_FALSE(Parse(args, s)) << ::testing::PrintToString(args);
    EXPECT_TRUE(s.help) << ::testing::PrintToString(args);
  }
}

TEST(CommandLineTest, ValuesAndPaths) {
  StartupSettings s;
  ASSERT_TRUE(Parse({"-V"}, s));
  EXPECT_TRUE(s.version);

  // A repeated path option is accepted while the first one named the default.
  s = StartupSettings();
  ASSERT_TRUE(Parse({"--pid-file=/var/run/vestra.pid", "--pid-file=/run/other.pid"}, s));
  EXPECT_EQ(s.pid_file, "/run/other.pid");

  s = StartupSettings();
  ASSERT_TRUE(Parse({"-l", "7", "-t", "/tmp/t.log", "-u", "mailer"}, s));
  EXPECT_EQ(s.trace_level, 7);
  EXPECT_FALSE(s.trace_file_given);
  // False on two counts: 7 is outside 1 to 5, and -t does not mark the file as given.
  EXPECT_FALSE(s.TracesToFile());
  EXPECT_EQ(s.owner, "mailer");

  s = StartupSettings();
  ASSERT_TRUE(Parse({"--trace-level=abc", "--trace-file=/tmp/t.log"}, s));
  // The word is read as 0 and accepted, not refused.
  EXPECT_EQ(s.trace_level, 0);
  EXPECT_TRUE(s.trace_file_given);

  s = StartupSettings();
  // 5 is the highest level that still traces to a file.
  ASSERT_TRUE(Parse({"--trace-level=5", "--trace-file=/tmp/t.log"}, s));
  EXPECT_TRUE(s.TracesToFile());

  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir("/etc"), 0);
  s = StartupSettings();
  const bool parsed = Parse({"-c", "vestra.conf", "--pid-file=run/v.pid"}, s);
  // The current folder belongs to the whole process, so it is restored before the result is
  // asserted: a failed ASSERT leaves the test at once and would strand later tests in /etc.
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(parsed);
  // The short and the long form both resolve against the folder that was current during the parse.
  EXPECT_EQ(s.config_file, "/etc/vestra.conf");
  EXPECT_EQ(s.pid_file, "/etc/run/v.pid");
}
}  // namespace
