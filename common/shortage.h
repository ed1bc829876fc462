// What a failed system call says about the system rather than about the
// file or the peer at hand: a shortage, which passes, so that the step that
// met it is put off and made again, never judged.
#pragma once

#include <cerrno>

// No room on a disk or in a quota, the file size limit, no descriptor in the
// process or the system, no memory or buffer space.
inline bool IsShortageError(int error) {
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
