// The whole-file read of a template and the fault that refuses one.
#include "template/template_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_open.h"
#include "common/file_read.h"
#include "template/check.h"

namespace vorn {
namespace {

// Leaves text empty and line at 0, so a refused file carries no bytes. Only cannot_open and
// cannot_read pass an errno; for the other faults it stays 0.
template_file fault_of(template_file_fault fault, int error = 0) {
  template_file file;
  file.fault = fault;
  file.error = error;
  return file;
}

}  // namespace

// The four cases are the ones read_template_file returns before it calls ReadToEnd. A fault added
// later counts as opened until it is listed here.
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
      // EIO fills in for an errno of 0, whose strerror text would read like a success.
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
  // Reached only with a value outside the enumerators; having no default lets a compiler warn when
  // a new fault has no text.
  return {};
}

template_file template_from_bytes(std::string bytes) {
  if (bytes.empty()) return fault_of(template_file_fault::empty);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) {
    template_file file = fault_of(template_file_fault::nul);
    // Counts the line feeds before the NUL: in "a\nb\0" there is one, so the line is 2.
    file.line = 1 + static_cast<unsigned long>(std::count(bytes.begin(), bytes.begin() + nul, '\n'));
    return file;
  }
  if (!holds_text(bytes)) return fault_of(template_file_fault::no_text);
  template_file file;
  file.text = std::move(bytes);
  return file;
}

template_file read_template_file(const std::string& path) {
  const UniqueFd fd = OpenGivenFile(path, O_RDONLY);
  if (!fd.ok()) {
    // errno is copied at once, before a later call can change it. kNotRegularFile shares this
    // switch, so its value must differ from ENOENT and EISDIR.
    switch (const int error = errno) {
      case ENOENT:
        return fault_of(template_file_fault::missing);
      case EISDIR:
        return fault_of(template_file_fault::folder);
      case kNotRegularFile:
        return fault_of(template_file_fault::not_regular);
      default:
        return fault_of(template_file_fault::cannot_open, error);
    }
  }
  std::string bytes;
  if (!ReadToEnd(fd.get(), bytes)) return fault_of(template_file_fault::cannot_read, errno);
  return template_from_bytes(std::move(bytes));
}

}  // namespace vorn
