#include "gateway/analysis/local_failure.h"

#include <cerrno>

#include "gateway/core/strings.h"

bool LocalFailure::IsShortage() const {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

std::string LocalFailure::Text() const {
  std::string text = "cannot " + action + " " + what;
  if (!path.empty()) text += " " + path;
  return text + ": " + ErrnoText(error);
}
