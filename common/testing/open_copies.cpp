// Copies of programs that every user may run.
#include "common/testing/open_copies.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

OpenCopies::OpenCopies() : folder_("vestra-open") {
  // mkdtemp made the folder with mode 0700. If this throws, folder_ is already complete and its
  // destructor removes the folder.
  if (::chmod(folder_.path().c_str(), 0755) != 0) Fail("cannot open up", folder_.path());
}

std::string OpenCopies::Add(const std::string& path) {
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) Fail("cannot read", path);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) Fail("cannot read", path);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  const std::string copy = folder_ / path.substr(path.find_last_of('/') + 1);
  // O_EXCL makes a second program with the same last name fail instead of replacing the first
  // copy. Until the copy is complete only the owner can open it.
  const UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.get() < 0) Fail("cannot make", copy);
  // sendfile may move less than asked. With a null offset it advances the position of in, so the
  // next round goes on where the last one stopped.
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    if (n <= 0) Fail("cannot copy into", copy);
    left -= n;
  }
  // The mode is set apart from the open, which the umask would narrow.
  if (::fchmod(out.get(), 0755) != 0) Fail("cannot open up", copy);
  return copy;
}

std::string OpenCopies::AddSelf() {
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot find", "/proc/self/exe");
  return Add(std::string(self, static_cast<size_t>(n)));
}
