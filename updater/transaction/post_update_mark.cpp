// The post-update mark in the reserve folder.
#include "updater/transaction/post_update_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"

bool MarkPostUpdatePending(const STRING& reserveFolder) {
  const UniqueFd folder = OpenFolder(reserveFolder);
  if (!folder.ok()) return false;
  // Without O_EXCL a mark that is already there is accepted, so a repeated finish succeeds.
  // Nothing is written, since the name alone carries the message.
  const UniqueFd mark = OpenFileAt(folder.get(), kPostUpdateMarkName, O_WRONLY | O_CREAT, 0600);
  if (!mark.ok() || ::fsync(folder.get()) != 0) return false;
  TransactionStep("post-update-marked");
  return true;
}

bool PostUpdatePending(const STRING& reserveFolder) {
  struct stat st {};
  // The name is appended as it is, so reserveFolder must end with a slash.
  return StatNoFollow(reserveFolder + kPostUpdateMarkName, &st);
}

bool ClearPostUpdatePending(const STRING& reserveFolder) {
  const UniqueFd folder = OpenFolder(reserveFolder);
  if (!folder.ok()) return errno == ENOENT;
  // A mark already gone counts as cleared, so the call can be repeated.
  if (::unlinkat(folder.get(), kPostUpdateMarkName, 0) != 0) return errno == ENOENT;
  return ::fsync(folder.get()) == 0;
}
