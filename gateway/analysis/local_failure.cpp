// LocalFailure: whether a failure is a shortage, and its text.
#include "gateway/analysis/local_failure.h"

#include "common/shortage.h"
#include "gateway/core/strings.h"

bool LocalFailure::IsShortage() const { return IsShortageOrIoError(error); }

std::string LocalFailure::Text() const {
  std::string text = "cannot " + action + " " + what;
  if (!path.empty()) text += " " + path;
  if (!where.empty()) text += " " + where;
  return text + ": " + ErrnoText(error);
}
