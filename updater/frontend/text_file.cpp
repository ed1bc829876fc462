// Whole-file helpers of the profile files.
#include "updater/frontend/text_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"

namespace {

std::optional<std::string> ReadAll(const UniqueFd& fd) {
  if (!fd.ok()) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return ReadAll(OpenNoFollow(path, O_RDONLY));
}

std::optional<std::string> ReadGivenFile(const std::string& path) {
  if (path.empty()) {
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
  UniqueFd fd = CreateTemporaryIn(entry.folder.get(), entry.name + ".", &temp);
  if (!fd.ok()) return false;
  TransactionStep("text-temp-created");
  bool ok = WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
  int saved = errno;
  if (!fd.Close() && ok) {
    ok = false;
    saved = errno;
  }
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
  return errno == ENOTDIR ? 0 : 2;
}
