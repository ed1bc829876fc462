// The pure pieces of the engine service: ids, marshalling, the status and
// flag tables of the scan server, name lists, error texts and the identity
// of a loaded base set, whether an engine process group lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/core/bases/base_set.h"
#include "engine/service/facade/zum_engine_local.h"
#include "engine/service/process/bases_identity.h"
#include "engine/service/process/check_state.h"
#include "engine/service/ipc/rpc_buffer.h"
#include "engine/service/process/local_server.h"
#include "engine/service/process/process_group.h"
#include "engine/service/network/remote_reply.h"
#include "engine/service/zum_check_verdict.h"
#include "engine/service/zum_engine_error.h"

TEST(RpcIds, MethodIdIsReflectedCrcWithoutInversion) {
  EXPECT_EQ(rpc_method_id("abc"), 0xCA6598D0u);
  EXPECT_EQ(rpc_method_id(""), 0u);
  EXPECT_NE(rpc_method_id("manager"), rpc_method_id("server_local"));
}

TEST(RpcBuffer, ValuesRoundTripAndMissingStringsReadAsNone) {
  RpcBuffer out;
  const int32_t words[2] = {7, -3};
  rpc_write_i32(out, words, 2);
  rpc_write_string(out, nullptr);
  rpc_write_string(out, "");
  rpc_write_string(out, "name");
  const int16_t small = 5;
  rpc_write_i16(out, &small, 1);

  RpcBuffer in;
  ASSERT_TRUE(in.AllocateReceived(out.position));
  std::copy(out.data, out.data + out.position, in.data);
  int32_t read_words[2] = {};
  rpc_read_i32(&in, read_words, 2);
  EXPECT_EQ(read_words[1], -3);
  std::string text = "before";
  EXPECT_FALSE(rpc_read_string(&in, text));
  EXPECT_FALSE(rpc_read_string(&in, text));
  EXPECT_TRUE(rpc_read_string(&in, text));
  EXPECT_EQ(text, "name");
  int16_t read_small = 0;
  rpc_read_i16(&in, &read_small, 1);
  EXPECT_EQ(read_small, 5);
  // A body shorter than its results leaves the rest as the caller set it.
  int32_t untouched = 42;
  rpc_read_i32(&in, &untouched, 1);
  EXPECT_EQ(untouched, 42);
  text = "kept";
  EXPECT_FALSE(rpc_read_string(&in, text));
  EXPECT_EQ(text, "kept");
  // No reply at all zero-fills.
  rpc_read_i32(nullptr, &untouched, 1);
  EXPECT_EQ(untouched, 0);
}

TEST(ScanServer, StatusWordsMapToResultCodes) {
  struct Case {
    uint32_t status;
    int32_t before;
    int32_t code;
  } cases[] = {
      {0x0000, 0, 0},
      {0x1020, 0, 4},
      {0x0020, 0, 3},
      {0x000c, 0, 2},
      {0x0014, 0, 1},
      {0x0004, 0, 1},
      {0x0040, 0, 5},
      {0x0080, 0, 6},
      {0x0200, 0, 8},
      {0x0100, 0, 7},
      {0x0400, 0, 9},
      {0x0800, 0, 10},
      // An archive not taken apart whole names why; damage and findings
      // come first.
      {0x3000, 0, 11},
      {0x5000, 0, 12},
      {0x3200, 0, 8},
      {0x3004, 0, 1},
      {0x2100, 0, 11},
      // No verdict: never clean; a cure into the cure folder keeps its 4.
      {0x1000, 0, 10},
      {0x1000, 4, 4},
      // One order of severity: what could not be checked or looked into
      // outranks a suspicion or a warning; a detection outranks all.
      {0x0880, 0, 10},
      {0x0140, 0, 7},
      {0x0280, 0, 8},
      {0x0c00, 0, 9},
      {0x0900, 0, 10},
      // A cure beside another finding is what it also is, a detection.
      {0x008c, 0, 1},
      {0x010c, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultOfStatus(c.status, c.before), c.code) << std::hex << c.status;
}

// The remote daemon's verdicts are the local engine's codes; a "clean" reply
// that named something reads as what it named, ranked as a status word is.
TEST(ScanServer, RemoteRepliesShareTheResultOrder) {
  const std::pair<std::vector<const char*>, int32_t> cases[] = {
      {{"220 clean"}, kZumClean},
      {{"230 infected"}, kZumInfected},
      {{"241 io failure"}, kZumError},
      {{"240 protected"}, kZumProtected},
      {{"328-a suspicion", "327-a warning", "220 clean"}, kZumWarning},
      {{"323-cured", "328-a suspicion", "220 clean"}, kZumInfected},
      {{"323-cured", "220 clean"}, kZumCured},
      {{"322-found", "323-cured", "220 clean"}, kZumInfected},
  };
  for (const auto& [lines, code] : cases) {
    remote::RemoteResult result;
    for (const char* line : lines) remote::FeedScanLine(line, true, &result);
    EXPECT_EQ(result.code, code) << lines.back();
  }
}

TEST(ScanServer, CheckFlagsDropWhatTheEngineMustNotSee) {
  EXPECT_EQ(MapCheckFlags(0x6), 0x6u);
  EXPECT_EQ(MapCheckFlags(0x1), 0u);
  EXPECT_EQ(MapCheckFlags(0x8), 0u);
  EXPECT_EQ(MapCheckFlags(0x1C80 | 0x200 | 0x140 | 0x2 | 0x8 | 0x10000), 0x1FC2u);
}

TEST(NameLists, JoinAndSplit) {
  EXPECT_EQ(JoinNames({}), "");
  EXPECT_EQ(JoinNames({"One"}), "One");
  EXPECT_EQ(JoinNames({"A.B", "C.D"}), "A.B C.D");
  EXPECT_TRUE(SplitNames("").empty());
  EXPECT_TRUE(SplitNames("x").empty());
  EXPECT_EQ(SplitNames("A.B C.D"), (std::vector<std::string>{"A.B", "C.D"}));
  EXPECT_EQ(SplitNames("A  B"), (std::vector<std::string>{"A", "", "B"}));
}

TEST(EngineErrors, TextsAndMessages) {
  EXPECT_STREQ(GetEngineErrorText(0), "No error");
  EXPECT_STREQ(GetEngineErrorText(0x80000004), "Corrupted AV base");
  EXPECT_STREQ(GetEngineErrorText(0x8000000f), "Scan error");
  EXPECT_STREQ(GetEngineErrorText(0x8000000d), "Unknown error");
  testing::internal::CaptureStdout();
  ZumEngineError bare(7);
  ZumEngineError with_text(4, "bases are not loaded");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERR\n");
  EXPECT_EQ(bare.message(), "");
  EXPECT_EQ(with_text.message(), "bases are not loaded");
}

TEST(ScanServer, ACancellationBeforeTheScanRepliesInterrupted) {
  TheCheckState().interrupted = 1;
  CheckFileReply reply;
  reply.code = 9;
  OnLocalServerCheckFile(CheckFileRequest{"/nonexistent", 0, 0x2, 0}, &reply);
  EXPECT_EQ(reply.interrupted, 1);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(TheCheckState().interrupted, 0);
}

TEST(ScanServer, CureFolderGetsACopyUnderTheFullPath) {
  char pattern[] = "/tmp/cure_copy_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string source = dir + "/in/part.bin";
  std::filesystem::create_directories(dir + "/in");
  std::ofstream(source) << std::string(100000, 'z');  // more than one copy block
  const std::string cure = dir + "/cure";
  ASSERT_TRUE(CopyToCureFolder(cure, source));
  EXPECT_EQ(std::filesystem::file_size(cure + "/" + source), 100000u);
  // Copying again replaces the earlier copy.
  std::ofstream(source) << "short";
  ASSERT_TRUE(CopyToCureFolder(cure, source));
  EXPECT_EQ(std::filesystem::file_size(cure + "/" + source), 5u);
  EXPECT_FALSE(CopyToCureFolder(cure, dir + "/in/missing.bin"));
  std::filesystem::remove_all(dir);
}

// The identity of a base set changes with every byte and verdict of what
// loaded and with the engine's version; a load that failed has none.
TEST(BasesIdentity, EveryByteVerdictAndTheEngineVersionCount) {
  const FileBytes list{'s', 'e', 't'}, base{1, 2, 3}, other{1, 2, 4};
  auto identity = [](uint32_t version, const FileBytes& bytes, int32_t verdict) {
    BasesIdentityDigest digest;
    digest.Begin(version);
    digest.Add(SignCheckSubject{"set.lst", &bytes}, 0);
    digest.Add(SignCheckSubject{"a.avc", &bytes}, verdict);
    digest.Finish();
    return digest.identity();
  };
  const Skant::BasesIdentity first = identity(0x30000, base, 0);
  EXPECT_NE(first, Skant::BasesIdentity{});
  EXPECT_EQ(identity(0x30000, base, 0), first);
  EXPECT_NE(identity(0x30000, other, 0), first);
  EXPECT_NE(identity(0x30000, base, -1), first);
  EXPECT_NE(identity(0x30001, base, 0), first);
  BasesIdentityDigest failed;
  failed.Begin(0x30000);
  failed.Add(SignCheckSubject{"set.lst", &list}, 0);
  failed.Abandon();
  EXPECT_EQ(failed.identity(), Skant::BasesIdentity{});
}

// A group whose members have all exited (here one not yet reaped) is gone,
// although the kernel still counts it: a scan server killed with its group
// must not be handed out while its members finish.
TEST(ProcessGroup, LivesWhileAMemberRunsNotWhileItEnds) {
  struct sigaction previous {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &defaults, &previous);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    close(ready[0]);
    (void)write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_TRUE(ProcessGroupLives(child));
  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie, still counted
  EXPECT_EQ(kill(-child, 0), 0);
  EXPECT_FALSE(ProcessGroupLives(child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessGroupLives(child));
  sigaction(SIGCHLD, &previous, nullptr);
}
