// The layout rules of the updater's folders: a rollback clears its backup
// folder and the updater writes into the others, so none of them may be "/",
// a symbolic link, or overlap the bases folder or one another; and the rules
// of orvalle's own folders (the backup and mirror folders, the report log's),
// which belong to the user it runs as and may be changed by no one else.
#pragma once

#include <string>
#include <vector>

struct NamedFolder {
  std::string label;  // for the message, e.g. "backup"
  std::string path;   // empty: not used, not checked
};

struct FolderFault {
  // The folder at fault (the later one of an overlapping pair), or the
  // number of folders for the bases folder.
  size_t index = 0;
  std::string text;
};

// The first broken rule, or an empty text. Besides the rules above, the
// bases folder and the folders whose label is in linkFree are reached
// without a symbolic link on the way: their files are opened one folder at a
// time without following one (no_follow.h), so a path through a link could
// not be used.
FolderFault CheckFolderLayout(const std::string& bases, const std::vector<NamedFolder>& folders,
                              const std::vector<std::string>& linkFree = {});

// Why orvalle may not use the folder as one of its own (labelled, e.g.
// "backup"), or an empty text. It must be a real folder reached without a
// symbolic link, owned by the user orvalle runs as and writable by no one
// else; every folder above it must belong to root or that user and be
// writable by no one else, or be sticky (as /tmp), so that nobody else can
// put another folder in its place either.
std::string UntrustedOwnFolder(const std::string& label, const std::string& path);

// The same for the report log file: its folder as above, and the file,
// when it exists, a regular file (no link) of that user writable by no one
// else.
std::string UntrustedReportLog(const std::string& path);

// Why the folder orvalle makes its run folder in (TMP, TEMP, /tmp or -t) is
// not safe for root to work in, or an empty text: it and every folder above
// it must be root's or this user's, and writable by others only when sticky
// (the scripts it runs and the files it installs pass through it); none of
// them may be a symbolic link, which is looked at, never followed.
std::string UntrustedTempFolder(const std::string& path);

// The path with every symbolic link, "." and ".." resolved; empty when a
// folder on the way does not exist.
std::string RealPath(const std::string& path);

// A relative path made absolute against the working folder, and "." and
// ".." taken away by the names alone, without looking at the folders (so a
// link on the way leads nowhere: "link/.." is the folder holding the link).
// No trailing "/"; empty when the working folder cannot be read.
std::string LexicalAbsolutePath(const std::string& path);

// The path with exactly one "/" at its end.
std::string WithTrailingSlash(std::string path);

// A relative path made absolute against the working folder at the time of
// the call, and "." and ".." components resolved through the folders they
// name (the last component is kept as given); an absolute path without them,
// or an empty one, stays as it is. Empty when that cannot be done (the
// working folder or a folder on the way is gone). Every folder the updater
// is given is taken through here at start, so that the file operations,
// which take absolute folders without "..", never refuse it.
std::string AbsolutePath(const std::string& path);
