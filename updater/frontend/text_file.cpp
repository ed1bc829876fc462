// Whole-file helpers of the profile files.
#include "updater/frontend/text_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/file_writer.h"
#include "common/file_read.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"

namespace {

// Reads whole files into strings, replaces a file by way of a temporary and a rename, and holds
// small helpers for error texts, blanks and folders. Both readers open a descriptor in their own
// way and pass it to ReadAll, where a failed open and a failed read both end as nullopt.
std::optional<std::string> ReadAll(const UniqueFd& fd) {
  std::string text;
  if (!fd.ok() || !ReadToEnd(fd.get(), text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return ReadAll(OpenNoFollow(path, O_RDONLY));
}

std::optional<std::string> ReadGivenFile(const std::string& path) {
  if (path.empty()) {
    // No system call has failed here, so errno is set by hand for ReadErrorText.
    errno = ENOENT;
    return std::nullopt;
  }
  return ReadAll(OpenGivenFile(path));
}

std::string ReadErrorText(int error) {
  const char* kind = RefusedKind(error);
  return kind != nullptr && error != ELOOP ? std::string("it is ") + kind : std::strerror(error);
}

bool WriteWholeFile(const std::string& path, std::string_view text) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  const PathEntry entry = OpenEntry(path);
  if (!entry.ok()) return false;
  // The new file is made with mode 0600: no set-uid bit, no access for
  // others to what may hold the update's records.
  std::string temp;
  FileWriter file(CreateTemporaryIn(entry.folder.get(), entry.name + ".", &temp));
  if (!file.is_open()) return false;
  TransactionStep("text-temp-created");
  file.Write(text);
  // Must come before the rename: otherwise a crash could leave the file's name on text that never
  // reached the disk.
  file.Sync();
  bool ok = file.Close();
  // Kept now because the unlinkat below may overwrite errno.
  int saved = file.Error();
  // Both names are relative to the open folder, so the rename stays where the temporary was made
  // even if the path changes meanwhile.
  if (ok && ::renameat(entry.folder.get(), temp.c_str(), entry.folder.get(), entry.name.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlinkat(entry.folder.get(), temp.c_str(), 0);
    errno = saved;
    return false;
  }
  TransactionStep("text-renamed");
  ::fsync(entry.folder.get());
  return true;
}

std::string TrimCopy(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlankChar(text[begin])) ++begin;
  // For three blanks begin and end are both 3, and the result is empty.
  size_t end = text.size();
  while (end > begin && IsBlankChar(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

int IsDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir != nullptr) {
    ::closedir(dir);
    return 1;
  }
  // A missing path or a denied one gives 2.
  return errno == ENOTDIR ? 0 : 2;
}
