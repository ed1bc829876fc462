// The choice of the engine processes' account, and the refusal of root or a
// missing user.
#include "gateway/daemon/engine_user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "engine/service/zum_engine_error.h"
#include "gateway/daemon/engine_link.h"

namespace {

[[noreturn]] void Refuse(const std::string& user, const char* why) {
  const std::string text = "engine user \"" + user + "\" " + why;
  throw AvEngineStartError{kZeManagerStart, text, text};
}

}  // namespace

bool RunsAsRoot() {
  uid_t real = 0, effective = 0, saved = 0;
  // An unknown answer counts as root, which makes ChooseEngineUser insist on a configured account.
  if (::getresuid(&real, &effective, &saved) != 0) return true;  // no proof of the contrary
  return real == 0 || effective == 0 || saved == 0;
}

EngineProcessUser ChooseEngineUser(const std::string& configured, bool as_root) {
  EngineProcessUser user;
  if (!as_root) {
    user.uid = ::geteuid();
    user.gid = ::getegid();
    return user;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwnam_r returns 0 for an unknown name too and only leaves found null, so both are tested; a
  // failed lookup is refused in the same words.
  if (configured.empty() || ::getpwnam_r(configured.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    Refuse(configured, "does not exist");
  }
  // Tests the id, not the name, so another account name with uid 0 is refused as well.
  if (found->pw_uid == 0) Refuse(configured, "is root: the engine processes never run as root");
  user.uid = found->pw_uid;
  user.gid = found->pw_gid;
  return user;
}
