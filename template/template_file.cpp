#include "template/template_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "template/check.h"

namespace vorn {
namespace {

constexpr size_t kReadBlock = 16384;

template_file fault_of(template_file_fault fault, int error = 0) {
  template_file file;
  file.fault = fault;
  file.error = error;
  return file;
}

template_file_fault fault_of_kind(mode_t mode) {
  if (S_ISREG(mode)) return template_file_fault::none;
  return S_ISDIR(mode) ? template_file_fault::folder : template_file_fault::not_regular;
}

}  // namespace

bool template_file::not_opened() const {
  switch (fault) {
    case template_file_fault::missing:
    case template_file_fault::cannot_open:
    case template_file_fault::folder:
    case template_file_fault::not_regular:
      return true;
    default:
      return false;
  }
}

std::string template_file::why() const {
  switch (fault) {
    case template_file_fault::none:
      return {};
    case template_file_fault::missing:
      return std::strerror(ENOENT);
    case template_file_fault::cannot_open:
    case template_file_fault::cannot_read:
      return std::strerror(error != 0 ? error : EIO);
    case template_file_fault::folder:
      return "it is a folder";
    case template_file_fault::not_regular:
      return "it is not a regular file";
    case template_file_fault::empty:
      return "it is empty";
    case template_file_fault::nul:
      return "it holds a NUL character in line " + std::to_string(line);
    case template_file_fault::no_text:
      return "it holds no text outside comments and tags";
  }
  return {};
}

template_file template_from_bytes(std::string bytes) {
  if (bytes.empty()) return fault_of(template_file_fault::empty);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) {
    template_file file = fault_of(template_file_fault::nul);
    file.line = 1 + static_cast<unsigned long>(std::count(bytes.begin(), bytes.begin() + nul, '\n'));
    return file;
  }
  if (!holds_text(bytes)) return fault_of(template_file_fault::no_text);
  template_file file;
  file.text = std::move(bytes);
  return file;
}

template_file read_template_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    const int error = errno;
    if (error == ENOENT) return fault_of(template_file_fault::missing);
    // A folder opens for reading on most systems, but not everywhere, and
    // a folder the user may not read is still a folder to name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fault_of(fault_of_kind(st.st_mode));
    return fault_of(template_file_fault::cannot_open, error);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fault_of(template_file_fault::cannot_read, errno);
  if (const template_file_fault kind = fault_of_kind(st.st_mode); kind != template_file_fault::none) {
    return fault_of(kind);
  }
  // A regular file never blocks, but the read goes back to waiting all the
  // same, as every other file the tree opens this way.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  char block[kReadBlock];
  for (;;) {
    const ssize_t got = ReadSome(fd.get(), block, sizeof block);
    if (got < 0) return fault_of(template_file_fault::cannot_read, errno);
    if (got == 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  return template_from_bytes(std::move(bytes));
}

}  // namespace vorn
