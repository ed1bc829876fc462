// The owner user the daemon runs as in the tests of what orvalle leaves it;
// scripts/deps makes it.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <optional>

struct User {
  uid_t uid;
  gid_t gid;
};

inline std::optional<User> OwnerUser() {
  const passwd* entry = ::getpwnam("zumuser");
  if (entry == nullptr) return std::nullopt;
  return User{entry->pw_uid, entry->pw_gid};
}
