// Whole-file helpers of the profile files.
#include "updater/frontend/text_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "updater/model/fd_io.h"
#include "updater/transfer/durable_install.h"

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ReadSome(fd.fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view text) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string temp = path + ".XXXXXX";
  // mkstemp makes the file with mode 0600: no set-uid bit, no access for
  // others to what may hold the update's records.
  int raw = ::mkstemp(temp.data());
  if (raw < 0) return false;
  FdCloser fd{raw};
  TransactionStep("text-temp-created");
  bool ok = WriteAll(fd.fd, text.data(), text.size()) && ::fsync(fd.fd) == 0;
  int saved = errno;
  if (::close(fd.Release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  TransactionStep("text-renamed");
  FdCloser dir{::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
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
