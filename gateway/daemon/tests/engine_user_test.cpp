// The account of the engine processes: the configured user when the daemon
// runs as root, never root and never a stand-in; the daemon's own otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/engine_user.h"

namespace {

std::string RefusalOf(const std::string& user) {
  try {
    ChooseEngineUser(user, true);
  } catch (const AvEngineStartError& error) {
    EXPECT_EQ(error.code, 3);
    return error.message;
  }
  return "";
}

TEST(EngineUser, AsRootTheConfiguredUserOrNothing) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const EngineProcessUser user = ChooseEngineUser("nobody", true);
  EXPECT_EQ(user.uid, nobody->pw_uid);
  EXPECT_EQ(user.gid, nobody->pw_gid);
  EXPECT_FALSE(user.keep_root);
  EXPECT_EQ(RefusalOf("no-such-engine-user"), "engine user \"no-such-engine-user\" does not exist");
  EXPECT_EQ(RefusalOf(""), "engine user \"\" does not exist");
  EXPECT_EQ(RefusalOf("root"), "engine user \"root\" is root: the engine processes never run as root");
}

TEST(EngineUser, WithoutRootTheDaemonsOwnIds) {
  const EngineProcessUser user = ChooseEngineUser("no-such-engine-user", false);
  EXPECT_EQ(user.uid, geteuid());
  EXPECT_EQ(user.gid, getegid());
  EXPECT_FALSE(user.keep_root);
  EXPECT_EQ(RunsAsRoot(), getuid() == 0 || geteuid() == 0);
}

}  // namespace
