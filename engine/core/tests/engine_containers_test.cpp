// Scans through the engine object with the scan test bases: detections and
// names, archives, packers, the write limit, cures and deletions, and all of
// it again in a forked child of the process that loaded the bases.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/engine/core_api.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/file/process_temp_folder.h"
#include "engine/core/file/temp_file_manager.h"
#include "engine/core/runtime/core.h"
#include "engine/core/support/disk.h"
#include "engine/core/tests/support/engine_fixture.h"

namespace {

using testbase::kEicar;
using testbase::kNoCure;
using testbase::kWithCure;

class EngineScanTest : public testbase::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    LoadStandardBases();
  }

  // What is in the process's temporary folder right now.
  static std::vector<std::string> TempFolderEntries() {
    char folder[512] = {};
    zumio::GetTempPath(sizeof folder, folder);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  // Runs Debian's zip in store mode in the test folder.
  void Zip(const std::string& archive, const std::string& members) const {
    const std::string command = "cd '" + dir + "' && " VESTRA_ZIP " -0 -q -X '" + archive + "' " + members;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

std::string ChangedTail() {
  std::string text = kEicar;
  text.back() = '!';
  return text;
}

struct DetectionCase {
  const char* label;
  std::string content;
  uint32_t status;
  std::vector<std::string> detected;
  std::vector<std::string> warnings;
};

TEST_F(EngineScanTest, DetectsEicarWarnsOnChangedTailAndPassesCleanFiles) {
  const DetectionCase cases[] = {
      {"eicar", kEicar, 0x0004, {"EICAR-Test-File"}, {}},
      {"eicar with text after it", kEicar + "\r\n", 0x0004, {"EICAR-Test-File"}, {}},
      {"changed tail", ChangedTail(), 0x0040, {}, {"EICAR-Test-File"}},
      {"clean", "just some clean text\n", 0x0000, {}, {}},
      {"empty", "", 0x0000, {}, {}},
  };
  for (const DetectionCase& c : cases) {
    ZumScanResult result;
    const uint32_t status = engine->ScanFile(WriteFile("sample", c.content).c_str(), kNoCure, &result);
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(result.status, c.status) << c.label;
    EXPECT_EQ(result.detected, c.detected) << c.label;
    EXPECT_EQ(result.warnings, c.warnings) << c.label;
    EXPECT_TRUE(result.cured.empty()) << c.label;
  }
}

// A file too large for 32-bit offsets is a read failure, not clean.
TEST_F(EngineScanTest, FileOf4GiBAndMoreIsAReadFailure) {
  const std::string path = WriteFile("huge", kEicar);
  ASSERT_EQ(::truncate(path.c_str(), (off_t(1) << 32) + kEicar.size()), 0);
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, nullptr), 0x0800u);
}

// A FIFO put in place of the file after the engine's stat: the open does not
// wait for a writer, and what opened is not a file, so it is not read.
TEST_F(EngineScanTest, AFifoSwappedInAfterTheCheckIsNotWaitedFor) {
  const std::string path = WriteFile("swapped", kEicar);
  engine->before_next_object = [&path] {
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  ::alarm(60);  // a blocking open would wait for ever
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, nullptr), 0x0800u);
  ::alarm(0);
}

// A link is scanned through, but a cure or a deletion through it would leave
// the infected file in place or change a file the link only points to: both
// report that they failed, and the target and the link stay as they were.
TEST_F(EngineScanTest, CureOrDeleteThroughASymbolicLinkFails) {
  struct Case {
    const char* label;
    std::string content;
    int answer;  // to the cure query: 1 cure, 2 delete
  };
  const Case cases[] = {{"delete", kEicar, 2}, {"cure", testbase::kCureTarget, 1}};
  for (const Case& c : cases) {
    const std::string target = WriteFile("target", c.content);
    const std::string link = dir + "/link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    engine->cure_answer = c.answer;
    const uint32_t status = engine->ScanFile(link.c_str(), testbase::kWithCure, nullptr);
    EXPECT_EQ(status & 0x0024u, 0x0024u) << c.label << ": detected, and the cure failed";
    EXPECT_EQ(status & 0x0408u, 0u) << c.label << ": neither deleted nor cured";
    EXPECT_EQ(ReadText(target), c.content) << c.label;
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0) << c.label;
  }
}

TEST_F(EngineScanTest, NullResultIsAllowed) {
  EXPECT_EQ(engine->ScanFile(WriteFile("eicar.com", kEicar).c_str(), kNoCure, nullptr), 0x0004u);
}

TEST_F(EngineScanTest, FindsEicarInsideStoredZipWithNestedName) {
  WriteFile("readme.txt", "nothing to see\n");
  WriteFile("eicar.com", kEicar);
  Zip("archive.zip", "readme.txt eicar.com");
  ZumScanResult result;
  const std::string archive = dir + "/archive.zip";
  EXPECT_EQ(engine->ScanFile(archive.c_str(), kNoCure, &result), 0x0004u);
  EXPECT_EQ(result.detected, std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_TRUE(engine->has_done(archive + "/eicar.com"));
  EXPECT_TRUE(engine->has_done(archive + "/readme.txt"));
  EXPECT_TRUE(engine->has_detection(7, "ZIP"));  // the archive notice
}

TEST_F(EngineScanTest, NestedArchivesNameEveryLevel) {
  WriteFile("eicar.com", kEicar);
  Zip("inner.zip", "eicar.com");
  Zip("outer.zip", "inner.zip");
  ZumScanResult result;
  const std::string outer = dir + "/outer.zip";
  EXPECT_EQ(engine->ScanFile(outer.c_str(), kNoCure, &result), 0x0004u);
  EXPECT_EQ(result.detected, std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_TRUE(engine->has_done(outer + "/inner.zip/eicar.com"));
}

TEST_F(EngineScanTest, CleanArchiveIsClean) {
  WriteFile("a.txt", "first\n");
  WriteFile("b.txt", "second\n");
  Zip("clean.zip", "a.txt b.txt");
  ZumScanResult result;
  EXPECT_EQ(engine->ScanFile((dir + "/clean.zip").c_str(), kNoCure, &result), 0u);
  EXPECT_TRUE(result.detected.empty());
  EXPECT_TRUE(engine->has_done(dir + "/clean.zip/b.txt"));
}

TEST_F(EngineScanTest, ArchivesAreLeftClosedWithoutTheArchiveFlags) {
  WriteFile("eicar.com", kEicar);
  Zip("archive.zip", "eicar.com");
  EXPECT_EQ(engine->ScanFile((dir + "/archive.zip").c_str(), 0x1C80 | 0x2, nullptr), 0u);
}

// The entry that is the archive itself is not taken apart again; what is
// skipped was not checked there, so the archive is not completely checked.
TEST_F(EngineScanTest, SelfContainingArchiveIsTakenApartOnce) {
  const std::string path = WriteFile("loop.arc", "LOOPARC! an archive whose only entry is itself");
  ZumScanResult result;
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, &result), 0x0800u);
  EXPECT_TRUE(engine->has_done(path + "/self"));
  EXPECT_FALSE(engine->has_done(path + "/self/self"));
}

struct FaultingModuleCase {
  const char* label;
  testbase::ScanBasesOptions options;
  std::string content;
  int kind;  // 6 packer, 7 archive
  const char* format;
  bool format_confirmed;
};

// A module call that faults or runs past its budget is never a positive
// answer, and never clean either: the scan goes on, and the object says that
// it was not completely checked (status 0x0800), a packed EICAR included.
// The spinning modules loop in linked blocks of translated code, which only
// the budget stops.
TEST_F(EngineScanTest, FaultingContainerModulesLeaveTheObjectNotCompletelyChecked) {
  const std::string arc = "LOOPARC! the archiver faults";
  const std::string packed = testbase::toy_packed(kEicar);
  const FaultingModuleCase cases[] = {
      {"archiver faults on extract", {.archive_module = "fault_extract"}, arc, 7, "LoopArc", true},
      {"archiver faults on its format check", {.archive_module = "fault_always"}, arc, 7, "LoopArc", false},
      {"archiver never returns from extract", {.archive_module = "spin_extract"}, arc, 7, "LoopArc", true},
      {"archiver never returns from its format check", {.archive_module = "spin_always"}, arc, 7, "LoopArc", false},
      {"packer never returns from unpack", {.packer_module = "spin_extract"}, packed, 6, "Toy.Packer", true},
      {"packer never returns from its format check", {.packer_module = "spin_always"}, packed, 6, "Toy.Packer", false},
      {"packer faults on unpack", {.packer_module = "fault_extract"}, packed, 6, "Toy.Packer", true},
      {"packer faults on its format check", {.packer_module = "fault_always"}, packed, 6, "Toy.Packer", false},
  };
  for (const FaultingModuleCase& c : cases) {
    testbase::write_scan_bases(bases, c.options);
    engine.reset();  // one engine object per process at a time
    engine = std::make_unique<testbase::RecordingEngine>();
    engine->LoadBases(bases.c_str(), nullptr, nullptr);
    core_current()->space->set_budget(std::chrono::milliseconds(200));  // the spinning one ends sooner
    const std::string path = WriteFile("object", c.content);
    ZumScanResult result;
    EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, &result), 0x0800u) << c.label;
    EXPECT_EQ(engine->has_detection(c.kind, c.format), c.format_confirmed) << c.label;
    ASSERT_EQ(engine->done.size(), 1u) << c.label << ": no entry and no unpacked content";
    EXPECT_EQ(engine->done[0].first, path) << c.label;
  }
}

// An archive whose module never says that it ended stops at the entry cap,
// and what lay beyond the cap was not checked.
TEST_F(EngineScanTest, ReachingTheEntryCapIsNotCompletelyChecked) {
  testbase::write_scan_bases(bases, {.archive_module = "endless_archive"});
  engine.reset();
  engine = std::make_unique<testbase::RecordingEngine>();
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  const std::string path = WriteFile("endless.arc", "LOOPARC! entries without end");
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, nullptr), 0x0800u);
  EXPECT_TRUE(engine->has_done(path + "/e"));
}

TEST_F(EngineScanTest, ToyPackerIsUnpackedAndItsContentScanned) {
  ZumScanResult result;
  const std::string path = WriteFile("packed.exe", testbase::toy_packed(kEicar));
  EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, &result), 0x0004u);
  EXPECT_EQ(result.detected, std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_TRUE(engine->has_detection(6, "Toy.Packer"));

  ZumScanResult clean;
  EXPECT_EQ(engine->ScanFile(WriteFile("clean.exe", testbase::toy_packed("harmless")).c_str(), kNoCure, &clean), 0u);
}

TEST_F(EngineScanTest, WriteLimitStopsExpandingContentAsMailBomb) {
  ZumScanResult result;
  const uint32_t status = engine->ScanFile(WriteFile("bomb.exe", "BOMBPACK tiny").c_str(), kNoCure, &result);
  EXPECT_EQ(status & 0x0080u, 0x0080u);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
  EXPECT_TRUE(result.detected.empty());
}

// "__Write" counts against the write limit as "__V_Write" does: an archiver
// that never stops writing one entry ends as "Mail Bomb", never clean.
TEST_F(EngineScanTest, WritesThroughTheCurrentFileCountAgainstTheWriteLimit) {
  testbase::write_scan_bases(bases, {.archive_module = "write_bomb"});
  engine.reset();
  engine = std::make_unique<testbase::RecordingEngine>();
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  ZumScanResult result;
  const uint32_t status =
      engine->ScanFile(WriteFile("bomb.arc", "LOOPARC! one endless entry").c_str(), kNoCure, &result);
  EXPECT_EQ(status & 0x0880u, 0x0880u);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
}

// Each level of a nest of stored archives keeps its copy while the levels
// below it are scanned. Well inside the write limit and the depth limit, the
// copies alive at once reach their ceiling: "Mail Bomb", and nothing is left
// in the temporary folder.
TEST_F(EngineScanTest, TemporaryBytesAliveAtOnceHaveACeiling) {
  std::string content(1 << 20, 'a');
  for (int level = 0; level < 12; ++level) content = testbase::stored_entry("level.zip", content);
  core_current()->max_temp_bytes = 4 << 20;
  ZumScanResult result;
  const uint32_t status = engine->ScanFile(WriteFile("nest.zip", content).c_str(), kNoCure, &result);
  EXPECT_EQ(status & 0x0880u, 0x0880u);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
  EXPECT_TRUE(TempFolderEntries().empty());
}

// A ZIP whose EICAR entry lies past the entry cap: not found, and so the
// archive is not completely checked, never clean.
TEST_F(EngineScanTest, EicarPastTheEntryCapOfAZipIsNeverClean) {
  std::string zip;
  for (int i = 0; i < 70000; ++i) zip += testbase::stored_entry("f" + std::to_string(i), "clean");
  zip += testbase::stored_entry("eicar.com", kEicar);
  EXPECT_EQ(engine->ScanFile(WriteFile("many.zip", zip).c_str(), kNoCure, nullptr), 0x0800u);
}

TEST_F(EngineScanTest, NestingBeyondTheLimitStopsAsMailBomb) {
  std::string content = "innermost";
  for (int level = 0; level < 600; ++level) content = testbase::stored_entry("level.zip", content);
  ZumScanResult result;
  const uint32_t status = engine->ScanFile(WriteFile("deep.zip", content).c_str(), kNoCure, &result);
  EXPECT_EQ(status & 0x0080u, 0x0080u);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
}

TEST_F(EngineScanTest, DeepButAllowedNestingIsScanned) {
  std::string content = kEicar;
  for (int level = 0; level < 20; ++level) content = testbase::stored_entry("level.zip", content);
  ZumScanResult result;
  EXPECT_EQ(engine->ScanFile(WriteFile("deep.zip", content).c_str(), kNoCure, &result), 0x0004u);
  EXPECT_EQ(result.detected, std::vector<std::string>{"EICAR-Test-File"});
}

TEST_F(EngineScanTest, BootRecordsOfADevice) {
  ZumScanResult result;
  EXPECT_EQ(engine->ScanDevice("/dev/null", kNoCure, &result), 0u);
  EXPECT_TRUE(engine->has_done("Master boot record of /dev/null"));
  EXPECT_TRUE(engine->has_done("Boot record of /dev/null"));
  try {
    engine->ScanDevice(WriteFile("plain", "x").c_str(), kNoCure, &result);
    ADD_FAILURE() << "a regular file is no device";
  } catch (const ZumAVerror& e) {
    EXPECT_EQ(e.code(), zumerr::kInvalidArgument);
  }
}

// The device of a boot-record scan is not kept for later scans.
TEST_F(EngineScanTest, DeviceIsForgottenAfterItsScan) {
  engine->ScanDevice("/dev/null", kNoCure, nullptr);
  EXPECT_EQ(zumio::disk_current_geometry().sector_size, 0u);
  EXPECT_FALSE(zumio::disk_read_lba(0, 0, 1, std::string(512, '\0').data()));
}

struct CureCase {
  const char* label;
  std::string content;
  int answer;
  uint32_t status;
  std::string name;
  std::string after;  // file content after the scan
};

TEST_F(EngineScanTest, CuresRewriteOrTruncateTheFileWhenTheHostAgrees) {
  const CureCase cases[] = {
      {"cure module", testbase::kCureTarget, 1, 0x000c, "Cure.Target", "cleaned by the test cure\n"},
      {"standard cure", testbase::kStdCureTarget, 1, 0x000c, "Cure.Std", "STDC"},
      {"host leaves it", testbase::kCureTarget, 0, 0x0004, "Cure.Target", testbase::kCureTarget},
  };
  for (const CureCase& c : cases) {
    engine->cure_answer = c.answer;
    engine->cure_queries.clear();
    ZumScanResult result;
    const std::string path = WriteFile("target", c.content);
    EXPECT_EQ(engine->ScanFile(path.c_str(), kWithCure, &result), c.status) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{c.name}) << c.label;
    EXPECT_EQ(result.cured, c.answer == 1 ? std::vector<std::string>{c.name} : std::vector<std::string>{}) << c.label;
    ASSERT_EQ(engine->cure_queries.size(), 1u) << c.label;
    EXPECT_EQ(engine->cure_queries[0].first, path) << c.label;
    EXPECT_EQ(engine->cure_queries[0].second, c.name) << c.label;
    EXPECT_EQ(ReadText(path), c.after) << c.label;
  }
}

// A scan of an open file reads that file, whatever its path names by then,
// and a cure writes to it; the bases and the hooks see the path's name.
TEST_F(EngineScanTest, AnOpenFileIsScannedAndCuredWhateverItsPathNamesNow) {
  for (const bool cure : {false, true}) {
    SCOPED_TRACE(cure);
    engine->cure_answer = cure ? 1 : 0;
    const std::string path = WriteFile("target.com", cure ? testbase::kCureTarget : kEicar);
    const int fd = ::open(path.c_str(), cure ? O_RDWR : O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string clean = WriteFile("clean", "nothing to see here\n");
    ASSERT_EQ(::rename(clean.c_str(), path.c_str()), 0);
    engine->cure_queries.clear();
    ZumScanResult result;
    EXPECT_EQ(engine->ScanOpenFile(path.c_str(), fd, cure ? kWithCure : kNoCure, &result), cure ? 0x000cu : 0x0004u);
    EXPECT_EQ(result.detected.size(), 1u);
    if (cure) {
      ASSERT_EQ(engine->cure_queries.size(), 1u);
      EXPECT_EQ(engine->cure_queries[0].first, path);
      char cured[64] = {};
      EXPECT_GT(::pread(fd, cured, sizeof cured - 1, 0), 0);
      EXPECT_STREQ(cured, "cleaned by the test cure\n");
    }
    EXPECT_EQ(ReadText(path), "nothing to see here\n");
    EXPECT_EQ(engine->ScanFile(path.c_str(), kNoCure, nullptr), 0u);
    ::close(fd);
  }
  // Nothing open, or no regular file open: refused as a path of those would be.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  for (const int fd : {-1, fifo_fd}) {
    try {
      engine->ScanOpenFile(fifo.c_str(), fd, kNoCure, nullptr);
      ADD_FAILURE() << fd;
    } catch (const ZumAVerror& error) {
      EXPECT_EQ(error.code(), zumerr::kInvalidArgument);
    }
  }
  ::close(fifo_fd);
}

TEST_F(EngineScanTest, CuredUnpackedContentIsWrittenBackOverThePackedFile) {
  engine->cure_answer = 1;
  ZumScanResult result;
  const std::string path = WriteFile("packed.exe", testbase::toy_packed(testbase::kCureTarget));
  EXPECT_EQ(engine->ScanFile(path.c_str(), kWithCure, &result), 0x000cu);
  EXPECT_EQ(result.cured, std::vector<std::string>{"Cure.Target"});
  EXPECT_EQ(ReadText(path), "cleaned by the test cure\n");
}

TEST_F(EngineScanTest, IncurableDetectionAsksToDeleteAndDeletes) {
  engine->cure_answer = 1;
  engine->cure_failed_answer = 2;
  ZumScanResult result;
  const std::string path = WriteFile("eicar.com", kEicar);
  const uint32_t status = engine->ScanFile(path.c_str(), kWithCure, &result);
  EXPECT_EQ(status & 0x0404u, 0x0404u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EngineScanTest, DeleteActionRemovesTheFile) {
  ZumScanResult result;
  const std::string path = WriteFile("eicar.com", kEicar);
  const uint32_t status = engine->ScanFile(path.c_str(), testbase::kCheckFlags | 0x10, &result);
  EXPECT_EQ(status & 0x0404u, 0x0404u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(engine->has_detection(8, "EICAR-Test-File"));
}

TEST_F(EngineScanTest, EntriesOfArchivesCannotBeCuredInPlace) {
  engine->cure_answer = 1;
  WriteFile("eicar.com", kEicar);
  Zip("archive.zip", "eicar.com");
  ZumScanResult result;
  const std::string archive = dir + "/archive.zip";
  const uint32_t status = engine->ScanFile(archive.c_str(), kWithCure, &result);
  EXPECT_EQ(status & 0x0024u, 0x0024u);  // detected, cure failed
  EXPECT_TRUE(result.cured.empty());
  EXPECT_EQ(engine->cure_queries.at(0).first, archive + "/eicar.com");
  EXPECT_TRUE(std::filesystem::exists(archive));
}

TEST_F(EngineScanTest, StopsAfterTheFirstDetectionWithoutCure) {
  WriteFile("one.com", kEicar);
  WriteFile("two.com", kEicar);
  Zip("two.zip", "one.com two.com");
  ZumScanResult result;
  engine->ScanFile((dir + "/two.zip").c_str(), kNoCure, &result);
  EXPECT_EQ(result.detected.size(), 1u);

  ZumScanResult all;
  engine->ScanFile((dir + "/two.zip").c_str(), testbase::kCheckFlags, &all);
  EXPECT_EQ(all.detected.size(), 2u);
}

// With a small memory limit the entries' copies go to disk; after the scan
// none of them is left in the temporary folder.
TEST_F(EngineScanTest, TemporaryFilesAreGoneAfterTheScan) {
  zumio::TempFileManager().SetLimit(0x9000);
  WriteFile("big.txt", std::string(200000, 'x'));
  WriteFile("eicar.com", kEicar + std::string(100000, ' '));
  Zip("archive.zip", "big.txt eicar.com");
  Zip("outer.zip", "archive.zip");
  EXPECT_EQ(engine->ScanFile((dir + "/outer.zip").c_str(), testbase::kCheckFlags, nullptr), 0x0004u);
  zumio::TempFileManager().SetLimit(zumio::TTempFileManager::kDefaultLimit);
  EXPECT_EQ(TempFolderEntries(), std::vector<std::string>{});
  EXPECT_EQ(zumio::TempFileManager().temp_bytes(), 0u);
}

// A scanning child works in its own subfolder of the private folder that the
// loading process made. Killed in the middle of a scan, it leaves its files
// there, and the parent that reaped it removes them all.
TEST_F(EngineScanTest, AKilledScanningChildLeavesNothingBehind) {
  std::string content(3 << 20, 'a');
  for (int level = 0; level < 6; ++level) content = testbase::stored_entry("level.zip", content);
  const std::string path = WriteFile("nest.zip", content);
  zumio::TempFileManager().SetLimit(0x9000);  // the entries' copies go to disk
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!zumio::EnterProcessTempFolder()) _exit(1);
    int entries = 0;
    // At the fourth level's begin its parents' copies are on disk: report, and
    // wait for the kill.
    std::function<void()> at_level;
    at_level = [&] {
      if (++entries == 4) {
        (void)!write(pipe_fds[1], "k", 1);
        for (;;) pause();
      }
      engine->before_next_object = at_level;
    };
    engine->before_next_object = at_level;
    engine->ScanFile(path.c_str(), kNoCure, nullptr);
    _exit(2);
  }
  close(pipe_fds[1]);
  char byte = 0;
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  close(pipe_fds[0]);
  const std::string folder = zumio::ProcessTempFolder(child);
  char mine[512] = {};
  zumio::GetTempPath(sizeof mine, mine);
  EXPECT_EQ(folder.rfind(std::string(mine) + "/", 0), 0u) << "a subfolder of the private folder";
  EXPECT_FALSE(std::filesystem::is_empty(folder)) << "the child's copies are there while it scans";
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  zumio::TempFileManager().SetLimit(zumio::TTempFileManager::kDefaultLimit);
  EXPECT_TRUE(zumio::RemoveProcessTempFolder(child));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(TempFolderEntries().empty());
}

// The scanning children of the engine service inherit the loaded bases.
TEST_F(EngineScanTest, ScansInAForkedChildOfTheLoadingProcess) {
  WriteFile("eicar.com", kEicar);
  Zip("archive.zip", "eicar.com");
  const std::string packed = WriteFile("packed.exe", testbase::toy_packed(kEicar));
  const std::string target = WriteFile("target", testbase::kCureTarget);
  const std::string bomb = WriteFile("bomb.exe", "BOMBPACK");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    try {
      ZumScanResult zip;
      if (engine->ScanFile((dir + "/archive.zip").c_str(), kNoCure, &zip) != 0x4 || zip.detected.size() != 1)
        failures |= 1;
      if (!engine->has_done(dir + "/archive.zip/eicar.com")) failures |= 2;
      if (engine->ScanFile(packed.c_str(), kNoCure, nullptr) != 0x4) failures |= 4;
      engine->cure_answer = 1;
      if (engine->ScanFile(target.c_str(), kWithCure, nullptr) != 0xc) failures |= 8;
      ZumScanResult mail_bomb;
      engine->ScanFile(bomb.c_str(), kNoCure, &mail_bomb);
      if (mail_bomb.suspicions != std::vector<std::string>{"Mail Bomb"}) failures |= 16;
    } catch (...) {
      failures |= 32;
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's copy of the file was cured by the child.
  EXPECT_EQ(ReadText(target), "cleaned by the test cure\n");
}

}  // namespace
