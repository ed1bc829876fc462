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

// A read or write the disk failed: it says nothing about what the file
// holds (a disk that recovers, a block moved aside), so, like a shortage, a
// step on a file of our own that meets it waits and is made again, and a
// check it stops is never a verdict nor counted against the message.
inline bool IsIoError(int error) { return error == EIO; }

// A failure of a file of our own that is never the message's fault.
inline bool IsShortageOrIoError(int error) { return IsShortageError(error) || IsIoError(error); }

// A call a signal interrupted, or one that would have had to wait: nothing
// failed, it is made again.
inline bool IsInterruptedCall(int error) { return error == EINTR || error == EAGAIN; }
