// Failed file calls on demand, for tests of what a shortage does: the
// open, read, write, flush, cut or rename of chosen files fails with a
// chosen errno (or transfers only part of what it was asked), from the n-th
// call on, for a number of calls or while a switch file exists.
//
// The same code serves two ways. Linked into a test program (the static
// library file_faults) it takes the place of the C library's calls in that
// program, and FileFaults sets the rule. Preloaded into a real program
// (LD_PRELOAD of the shared library file_faults_preload), it reads the rule
// from the environment at its start:
//   VESTRA_FAULT_CALLS   calls that fail, separated by commas: "open" (any
//                        open, fopen included), "openw" (an open to write or
//                        create), "read" (read, pread), "write" (write,
//                        pwrite, writev), "sync" (fsync, fdatasync),
//                        "truncate" (ftruncate), "rename" (rename, renameat,
//                        renameat2, link), "remove" (unlink, unlinkat),
//                        "mkdir" (mkdir, mkdirat, mkdtemp). mkstemp and its
//                        kin (mkostemp, mkstemps, mkostemps) count as opens
//                        to write, of the template's path.
//   VESTRA_FAULT_PATH    the files, an fnmatch pattern ("*" crosses "/") on
//                        the path as given, joined to the path of the folder
//                        for a name relative to a folder's descriptor (the
//                        *at calls); for read, write, sync and truncate the
//                        path the descriptor was opened with; for a rename
//                        either name. A copy of a descriptor (dup, dup2,
//                        dup3, fcntl F_DUPFD) is followed as its source is
//   VESTRA_FAULT_ERRNO   a name (ENOSPC, EMFILE, EDQUOT, EFBIG, ENOMEM, EIO,
//                        ENFILE, EINTR) or a number; ENOSPC when unset.
//                        "SHORT" makes a read or write transfer half of
//                        what it was asked (at least one byte) instead.
//   VESTRA_FAULT_SKIP    matching calls that pass before the first failure
//   VESTRA_FAULT_COUNT   matching calls that fail then (all when unset)
//   VESTRA_FAULT_SWITCH  a path: calls fail only while a file is there
//   VESTRA_FAULT_LOG     a file that gets a line for each failed call
// Without VESTRA_FAULT_CALLS nothing fails. Nothing here is linked into the
// programs themselves.
#pragma once

#include <string>

enum FileFaultCall : unsigned {
  kFaultOpen = 1u << 0,
  kFaultOpenWrite = 1u << 1,
  kFaultWrite = 1u << 2,
  kFaultSync = 1u << 3,
  kFaultTruncate = 1u << 4,
  kFaultRename = 1u << 5,
  kFaultRemove = 1u << 6,
  kFaultRead = 1u << 7,
  kFaultMkdir = 1u << 8,
};

// The error of a rule whose reads and writes are cut short instead of failing.
inline constexpr int kFaultShort = -1;

struct FileFaultRule {
  unsigned calls = 0;       // FileFaultCall bits
  std::string pattern;      // fnmatch pattern of the paths
  int error = 0;            // errno of a failed call; kFaultShort: cut short
  long skip = 0;            // matching calls that pass first
  long count = -1;          // matching calls that fail then; -1: all
  std::string switch_path;  // fail only while this file exists; empty: always
  std::string log_path;     // a line per failed call; empty: none
};

// While an object lives, the linked-in calls follow its rule; the calls of
// the program are untouched before and after.
class FileFaults {
 public:
  explicit FileFaults(const FileFaultRule& rule);
  // The rule's calls of the files the pattern matches fail with error,
  // after `skip` such calls, `count` times (-1: all).
  FileFaults(unsigned calls, const std::string& pattern, int error, long skip = 0, long count = -1);
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // Calls that failed so far under this rule.
  long Failed() const;
};
