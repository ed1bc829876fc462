// How the file transactions put a file into a product or reserve folder so
// that a failure or a crash at any moment leaves the old file or the new one,
// complete, and never a missing or partly written file.
//
// A new version is written under a temporary name (".orvalle-XXXXXX") in the
// folder it goes to, flushed with fsync, closed with its result checked,
// given its mode, and renamed over the file's name: that rename is the moment
// the change counts. The folder is synced after it. A copy that fails removes
// its temporary file. A crash can leave a temporary file behind, never a
// changed product file. Each step calls TransactionStep with its name, so a
// test can stop the process exactly there. Every path is opened one folder at
// a time without following a symbolic link (no_follow.h), and the copy is
// written and renamed relative to the folder so opened.
#pragma once

#include <sys/types.h>

#include "updater/model/string.h"

// Called with the name of every step below and of the transactions' own
// steps; tests kill the process from it.
using TransactionStepHook = void (*)(const char* step);
void SetTransactionStepHook(TransactionStepHook hook);
void TransactionStep(const char* step);

// Asked where a transaction journal flushes a record (with the record's
// verb, e.g. "commit") and where it cuts a record that failed off ("cut"):
// a hook that answers true makes that step fail as an I/O error would. Tests
// fail steps that a healthy disk never fails with it.
using TransactionFaultHook = bool (*)(const char* point);
void SetTransactionFaultHook(TransactionFaultHook hook);
bool TransactionFault(const char* point);

// Owner, group and mode a copy is given. A file that whoever read the old
// one can no longer read is a daemon left without bases: a new version keeps
// all three of what it replaces.
struct FileAttributes {
  static constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
  static constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);
  FileAttributes(mode_t m) : mode(m) {}  // NOLINT: a mode alone keeps the copier's owner and group
  FileAttributes(mode_t m, uid_t u, gid_t g) : mode(m), owner(u), group(g) {}
  mode_t mode;
  uid_t owner = kKeepOwner;  // kKeepOwner: the copier's
  gid_t group = kKeepGroup;  // kKeepGroup: the copier's
};
// The owner, group and permission bits of a file as it stands.
FileAttributes AttributesOf(const struct stat& st);

// Attributes of a new version of folder + name: those of the regular file it
// replaces; a new file takes the owner and group of the folder's other files
// (the first regular, not hidden one by name), their read and write bits (but
// others' write) and
// the execute bits of its source, so that the daemon reads a new base file as
// it reads the others and program files stay runnable. In a folder with no
// such file it is the copier's, mode 0644 plus its source's execute bits.
FileAttributes InstallAttributes(const STRING& folder, const STRING& name, const STRING& source);

// Copies source to folder + name as described above, with the attributes
// given (the owner and group only where the copier may give them: a run as
// another user keeps its own). False, with folder + name untouched and no
// temporary file, on any failure.
bool InstallCopy(const STRING& source, const STRING& folder, const STRING& name, const FileAttributes& attributes);
// Gives an open file the attributes: its owner and group first (root only;
// another user's run keeps its own), then the mode without set-user,
// set-group or sticky bits. False when a step failed.
bool GiveAttributes(int fd, const FileAttributes& attributes);

// Puts from in place of folder + name: a rename, or across file systems an
// InstallCopy (keeping from's attributes) followed by the removal of from.
bool MoveOver(const STRING& from, const STRING& folder, const STRING& name);

// True when anything stands at the path (not followed): a file the updater
// may not read, or a folder it may not list, is still there and must neither
// be overwritten without a reserve copy nor taken for one the transaction
// made. Only a path found missing is false: one a link on the way hides
// counts as there, and the step that would act on it fails.
bool PathExists(const STRING& path);

// fsync of a folder, so that a rename or unlink in it outlives a crash.
bool SyncFolder(const STRING& folder);

// Removes the temporary files a copy into folder may have left when the
// process was killed: regular files named prefix and six more characters
// (InstallCopy's ".orvalle-XXXXXX", or a record file's "name.XXXXXX").
void RemoveLeftoverTemporaries(const STRING& folder, const STRING& prefix);
inline constexpr const char* kInstallTemporaryPrefix = ".orvalle-";

// The folder part of a path up to and including its last "/" (empty when it
// has none), and the rest.
STRING FolderPart(const STRING& path);
STRING NamePart(const STRING& path);
