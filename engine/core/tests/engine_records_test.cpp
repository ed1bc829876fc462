// What the scan does with the records and answers of the bases beyond plain
// detections: boot records in files, heuristics and exclusions (tables 3 and
// 5), the mail formats of table 7, entries a module marks as not scanned, the
// archive after an executable image, and the file after a cure.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/tests/support/engine_fixture.h"

namespace {

using testbase::kEicar;
using testbase::kNoCure;
using testbase::kWithCure;

constexpr uint32_t kHeuristicsFlag = 0x800;
constexpr uint32_t kMailBasesFlag = 0x200;
constexpr uint32_t kMailMessagesFlag = 0x400;

class EngineRecordsTest : public testbase::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    LoadStandardBases();
  }
};

struct RecordCase {
  const char* label;
  std::string content;
  uint32_t flags;
  int cure_answer;
  uint32_t status;
  std::vector<std::string> detected;
  std::vector<std::string> suspicions;
};

TEST_F(EngineRecordsTest, BootRecordsHeuristicsAndExclusionsInFiles) {
  const RecordCase cases[] = {
      {"boot record in a file", testbase::kBootVirusInFile, kNoCure, 0, 0x0004, {"Boot.Virus"}, {}},
      {"boot record in a file cannot be cured", testbase::kBootVirusInFile, kWithCure, 1, 0x0024, {"Boot.Virus"}, {}},
      {"heuristic suspicion", testbase::kHeuristicTarget, kNoCure, 0, 0x0080, {}, {"Heur.Suspect"}},
      {"heuristics not asked for", testbase::kHeuristicTarget, kNoCure & ~kHeuristicsFlag, 0, 0x0000, {}, {}},
      {"an exclusion clears the variant warning", testbase::kExcludedVariant, kNoCure, 0, 0x0000, {}, {}},
  };
  for (const RecordCase& c : cases) {
    engine->cure_answer = c.cure_answer;
    ZumScanResult result;
    const std::string path = WriteFile("sample", c.content);
    EXPECT_EQ(engine->ScanFile(path.c_str(), c.flags, &result), c.status) << c.label;
    EXPECT_EQ(result.detected, c.detected) << c.label;
    EXPECT_EQ(result.suspicions, c.suspicions) << c.label;
    EXPECT_TRUE(result.warnings.empty()) << c.label;
    EXPECT_EQ(ReadText(path), c.content) << c.label;
  }
}

// "Mail" (mail messages) and the longer "Mail..." formats (mail databases)
// are taken apart only when their own flag asks for them.
TEST_F(EngineRecordsTest, MailFormatsFollowTheirOwnFlags) {
  struct Case {
    const char* label;
    std::string content;
    uint32_t flags;
    const char* format;
    bool taken_apart;
  };
  const Case cases[] = {
      {"mail messages asked for", "MAILMSG! a message store", kNoCure, "Mail", true},
      {"mail messages not asked for", "MAILMSG! a message store", kNoCure & ~kMailMessagesFlag, "Mail", false},
      {"mail bases asked for", "MAILBASE a mail database", kNoCure, "MailBase", true},
      {"mail bases not asked for", "MAILBASE a mail database", kNoCure & ~kMailBasesFlag, "MailBase", false},
  };
  for (const Case& c : cases) {
    engine->detections.clear();
    engine->done.clear();
    const std::string path = WriteFile("store", c.content);
    // The toy archive's one entry is the archive itself, skipped when met
    // again: that archive was not completely checked.
    EXPECT_EQ(engine->ScanFile(path.c_str(), c.flags, nullptr), c.taken_apart ? 0x0800u : 0u) << c.label;
    EXPECT_EQ(engine->has_detection(7, c.format), c.taken_apart) << c.label;
    EXPECT_EQ(engine->has_done(path + "/self"), c.taken_apart) << c.label;
  }
}

// An entry that the archiver marks "not scanned" is reported as it is, and
// the EICAR file it holds is not looked at.
TEST_F(EngineRecordsTest, AnEntryMarkedNotScannedIsReportedUnscanned) {
  ZumScanResult result;
  const std::string path = WriteFile("skip.arc", "SKIPARC! one entry");
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, &result), 0x0100u);
  EXPECT_TRUE(result.detected.empty());
  EXPECT_TRUE(engine->has_done(path + "/skipped"));
}

// An archive appended to an executable starts where the image ends, by the
// page count and the bytes of the last page in the MZ header.
TEST_F(EngineRecordsTest, ArchiveAfterTheExecutableImageIsFound) {
  struct Case {
    const char* label;
    uint16_t last_page_bytes;
    uint16_t pages;
    size_t archive_at;
    bool found;
  };
  const Case cases[] = {
      {"whole pages", 0, 2, 1024, true},
      {"a partial last page", 0x100, 3, 1280, true},
      {"not where the image ends", 0x100, 3, 1536, false},
  };
  for (const Case& c : cases) {
    engine->detections.clear();
    std::string content = "MZ";
    content += char(c.last_page_bytes & 0xFF);
    content += char(c.last_page_bytes >> 8);
    content += char(c.pages & 0xFF);
    content += char(c.pages >> 8);
    content.resize(c.archive_at, '\0');
    content += "LOOPARC! after the image";
    content.resize(c.archive_at + 600, '\0');
    // The toy archive's one entry, the whole file, is skipped when met again.
    EXPECT_EQ(engine->ScanFile(WriteFile("setup.exe", content).c_str(), kNoCure, nullptr), c.found ? 0x0800u : 0u)
        << c.label;
    EXPECT_EQ(engine->has_detection(7, "LoopArc"), c.found) << c.label;
  }
}

// Runs a scan in a child process and returns its status word. As root the
// child runs as an unprivileged user that owns `path`: root may write any
// file, so only such a user sees the file's read-only attribute.
uint32_t ScanInUnprivilegedChild(const std::function<uint32_t()>& scan, const std::string& folder,
                                 const std::string& path) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root && (::chown(path.c_str(), kNobody, kNobody) != 0 || ::chmod(folder.c_str(), 0755) != 0)) return 0xFFFFFFFF;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 0xFFFFFFFF;
  const pid_t child = ::fork();
  if (child == 0) {
    uint32_t status = 0xFFFFFFFF;
    if (!root || (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)) status = scan();
    ::_exit(::write(pipe_fds[1], &status, sizeof status) == sizeof status ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  uint32_t status = 0xFFFFFFFF;
  if (child < 0 || ::read(pipe_fds[0], &status, sizeof status) != ssize_t(sizeof status)) status = 0xFFFFFFFF;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return status;
}

// A cure clears a read-only attribute to write and puts it back afterwards,
// in place and when cured unpacked content is written back.
TEST_F(EngineRecordsTest, ReadOnlyFilesAreCuredAndStayReadOnly) {
  const std::string cases[] = {testbase::kCureTarget, testbase::toy_packed(testbase::kCureTarget)};
  for (const std::string& content : cases) {
    engine->cure_answer = 1;
    const std::string path = WriteFile("locked", content);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const uint32_t status =
        ScanInUnprivilegedChild([&] { return engine->ScanFile(path.c_str(), kWithCure, nullptr); }, dir, path);
    EXPECT_EQ(status, 0x000cu);
    EXPECT_EQ(ReadText(path), "cleaned by the test cure\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ::unlink(path.c_str());
  }
}

// Cured unpacked content that cannot be written back whole (here a file-size
// limit cuts the write) is a failed cure and a write failure, never "cured".
TEST_F(EngineRecordsTest, AShortWriteBackAfterACureIsAFailure) {
  const std::string path = WriteFile("packed.exe", testbase::toy_packed(testbase::kCureTarget));
  engine->cure_answer = 1;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    uint32_t status = 0xFFFFFFFF;
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) status = engine->ScanFile(path.c_str(), kWithCure, nullptr);
    ::_exit(::write(pipe_fds[1], &status, sizeof status) == sizeof status ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  uint32_t status = 0;
  ASSERT_EQ(::read(pipe_fds[0], &status, sizeof status), ssize_t(sizeof status));
  ::close(pipe_fds[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(status & 0x0824u, 0x0824u) << std::hex << status;
}

}  // namespace
