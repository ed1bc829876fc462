// The tplverify program: its banner, outcomes, usage and exit codes, and
// files it cannot read whole or open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/open_copies.h"
#include "common/testing/temp_folder.h"
#include "tools/tplverify/verify.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = TPLVERIFY_PATH;
const std::string kBanner = "Talvanger Template Language Verifier for Linux GLIBC 2.2 version 5.0.50/RELEASE, \n\n";

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a program with the given arguments (argv[0] included) and collects
// its standard output and exit code.
Outcome RunProgram(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  Outcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class Tplverify : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Outcome Verify(const std::string& content) { return RunProgram({kProgram, Write("t.tpl", content)}); }

  const TempFolder folder_{"tplverify-test"};
  const std::string dir_ = folder_.path();
};

TEST_F(Tplverify, ReportsTheOutcomeOfEachTemplate) {
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<FOR ZUM_LANGUAGE==\"5.*\">";
  const std::string long_line(5000, 'a');
  // 16 lines of 60 characters: 960 of a line of their own.
  std::string paragraph;
  for (int i = 0; i < 16; ++i) paragraph += std::string(59, 'p') + " \n";
  const struct {
    std::string content;
    int exit_code;
    std::string message;
  } cases[] = {
      {"Dear %RECIPIENT%,\n<DEF X=\"v%TAB%\"/># note\n<FOR ZUM_LANGUAGE==\"5.*\">%X%</FOR>\n", 0,
       "Template is correct."},
      {"version %ZUM_LANGUAGE%\n", 0, "Template is correct."},
      // An expansion takes the rest of the text as the body of an open FOR;
      // the check names the tag that is never closed.
      {"<FOR ITEM==\"*\">body\n", 3, "Parsing error: \"<FOR\" tag without its \"</FOR>\", line 1"},
      {"a\n<FOR A==\"*\"><FOR B==\"*\">\n</FOR>\n\n", 3, "Parsing error: \"<FOR\" tag without its \"</FOR>\", line 2"},
      // One "=" where the language wants "==": named, not a count of tags.
      {"<FOR X=1>%V%</FOR>\n", 3,
       "Parsing error: \"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line 1"},
      {"\n<FOR PART=\"*\">yes</FOR>\n", 3,
       "Parsing error: \"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line 2"},
      {"<FOR PART>yes</FOR>\n", 3,
       "Parsing error: \"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line 1"},
      {"<IF X=1>yes</IF>\n", 3,
       "Parsing error: Unknown tag: the tags are <FOR ...>, </FOR> and <DEF .../> (\\< writes a '<' in text), "
       "line 1"},
      {"first\n<<\n", 3, "Parsing error: Unexpected '<' in the declaration, line 2"},
      {"x</FOR>", 3, "Parsing error: Number of \"<FOR\" tags is not the same as number of \"</FOR>\" tags."},
      // The daemon's words for a nesting too deep.
      {nested, 3, "Parsing error: FOR tags are nested too deeply"},
      // Lines of any length are read whole, as the daemon reads them.
      {long_line + "\n<<\n", 3, "Parsing error: Unexpected '<' in the declaration, line 2"},
      {long_line + "<<\n", 3, "Parsing error: Unexpected '<' in the declaration, line 1"},
      // A line that the notice would write longer than 998 characters is
      // correct, with a warning: the file's line breaks write nothing, so a
      // paragraph without %CRLF% is one line, and so is what FOR bodies
      // write between two.
      {long_line + "\n" + long_line + "\n", 0,
       "Warning: the text up to line 1 writes a line longer than 998 characters before a %CRLF%; a notice folds "
       "it.\nTemplate is correct."},
      {paragraph + paragraph + "%CRLF%\n", 0,
       "Warning: the text up to line 17 writes a line longer than 998 characters before a %CRLF%; a notice folds "
       "it.\nTemplate is correct."},
      {paragraph + "%CRLF%" + paragraph + "%CRLF%\n", 0, "Template is correct."},
      {"<FOR A==\"*\">" + std::string(600, 'a') + "</FOR>\n<FOR B==\"*\">" + std::string(600, 'b') + "</FOR>\n", 0,
       "Warning: the text up to line 2 writes a line longer than 998 characters before a %CRLF%; a notice folds "
       "it.\nTemplate is correct."},
      {std::string(998, 'a') + "%CRLF%" + std::string(997, 'a') + "%TAB%%CRLF%", 0, "Template is correct."},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Verify(c.content);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.content.substr(0, 60);
    EXPECT_EQ(outcome.output, kBanner + c.message + "\n") << c.content.substr(0, 60);
  }
}

TEST_F(Tplverify, WrongArgumentCountOrHelpPrintsUsage) {
  const std::string file = Write("t.tpl", "ok");
  const std::string usage = kBanner + "Usage:\n" + kProgram +
                            " template_file_name\n"
                            "Checks one notification template: exit code 0 when it is correct, 2 when the file "
                            "cannot be\nread whole (missing, unreadable, not a regular file, empty, holding a NUL) or "
                            "holds no text outside\ncomments and tags, 3 for an error in the template (with its "
                            "line), 4 for any other error.\n";
  for (const auto& args : {std::vector<std::string>{kProgram}, std::vector<std::string>{kProgram, file, file},
                           std::vector<std::string>{kProgram, "--help"}, std::vector<std::string>{kProgram, "-h"}}) {
    const Outcome outcome = RunProgram(args);
    EXPECT_EQ(outcome.exit_code, 1) << args.back();
    EXPECT_EQ(outcome.output, usage) << args.back();
  }
}

// What cannot be read whole is refused with why, never found correct: the
// daemon refuses the same files.
TEST_F(Tplverify, FileThatCannotBeReadWholeIsRefusedWithWhy) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/missing.tpl", "Cannot open file \"" + dir_ + "/missing.tpl\": No such file or directory."},
      {dir_, "Cannot open file \"" + dir_ + "\": it is a folder."},
      {fifo, "Cannot open file \"" + fifo + "\": it is not a regular file."},
      {Write("empty.tpl", ""), "Cannot read file \"" + dir_ + "/empty.tpl\": it is empty."},
      {Write("nul1.tpl", std::string("\0<<", 3)),
       "Cannot read file \"" + dir_ + "/nul1.tpl\": it holds a NUL character in line 1."},
      {Write("nul3.tpl", std::string("Dear %RECIPIENT%,\n\nthe message <FOR\0", 36)),
       "Cannot read file \"" + dir_ + "/nul3.tpl\": it holds a NUL character in line 3."},
      // Every notice made from these would be an empty message.
      {Write("comments.tpl", "# From: %SENDER%\n# nothing but notes\n"),
       "Cannot read file \"" + dir_ + "/comments.tpl\": it holds no text outside comments and tags."},
      {Write("cr.tpl", "# a note\rFrom: %SENDER%%CRLF%\rSubject: x%CRLF%\r"),
       "Cannot read file \"" + dir_ + "/cr.tpl\": it holds no text outside comments and tags."},
      {Write("blank.tpl", " \t\n%CRLF%<DEF X=\"v\"/>\n"),
       "Cannot read file \"" + dir_ + "/blank.tpl\": it holds no text outside comments and tags."},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunProgram({kProgram, c.path});
    EXPECT_EQ(outcome.exit_code, 2) << c.path;
    EXPECT_EQ(outcome.output, kBanner + c.message + "\n");
  }
}

TEST_F(Tplverify, UnreadableFileCannotBeOpened) {
  const std::string path = Write("secret.tpl", "text");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  std::vector<std::string> args{kProgram, path};
  OpenCopies copies;
  if (geteuid() == 0) {
    // Root reads anything: check as an unprivileged user instead, with a
    // copy of the program that user can reach.
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "running as root without setpriv to drop privileges";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", copies.Add(kProgram), path};
  }
  const Outcome outcome = RunProgram(args);
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.output, kBanner + "Cannot open file \"" + path + "\": Permission denied.\n");
}

}  // namespace
