// A lock on the queue folder that only other users hold is passed over;
// any holder that may be a daemon of ours, or cannot be told, keeps it.
#include "gateway/daemon/lock_holders.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>

namespace {

constexpr uid_t kOwner = 1000;
constexpr uid_t kStranger = 2000;
constexpr ino_t kFolder = 4242;
const dev_t kDevice = makedev(0xfe, 0x01);

// Processes 10 and 11 run as the owner user and a stranger, 12 as root;
// any other process is gone.
bool UidOf(pid_t pid, uid_t* uid) {
  switch (pid) {
    case 10:
      *uid = kOwner;
      return true;
    case 11:
      *uid = kStranger;
      return true;
    case 12:
      *uid = 0;
      return true;
    default:
      return false;
  }
}

TEST(LockHoldersTest, OnlyAStrangersHoldIsPassedOver) {
  const std::string other = "1: FLOCK  ADVISORY  WRITE 10 fe:01:999 0 EOF\n";
  const struct {
    const char* what;
    std::string locks;
    bool strangers_only;
  } cases[] = {
      {"a stranger holds it", other + "2: FLOCK  ADVISORY  WRITE 11 fe:01:4242 0 EOF\n", true},
      {"the owner user holds it", "1: FLOCK  ADVISORY  WRITE 10 fe:01:4242 0 EOF\n", false},
      {"root holds it", "1: FLOCK  ADVISORY  WRITE 12 fe:01:4242 0 EOF\n", false},
      {"a stranger and the owner hold it",
       "1: FLOCK  ADVISORY  READ 11 fe:01:4242 0 EOF\n2: FLOCK  ADVISORY  READ 10 fe:01:4242 0 EOF\n", false},
      {"a holder that is gone", "1: FLOCK  ADVISORY  WRITE 77 fe:01:4242 0 EOF\n", false},
      {"a waiting stranger is no holder",
       "1: FLOCK  ADVISORY  WRITE 10 fe:01:4242 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 11 fe:01:4242 0 EOF\n", false},
      {"none listed for the folder", other, false},
      {"another device", "1: FLOCK  ADVISORY  WRITE 11 fe:02:4242 0 EOF\n", false},
      {"a line that does not parse", "1: FLOCK  ADVISORY  WRITE 11 fe:01:4242 0 EOF\ngarbage\n", false},
      {"an empty table (not readable)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HeldOnlyByStrangers(c.locks, kDevice, kFolder, kOwner, UidOf), c.strangers_only);
  }
}

}  // namespace
