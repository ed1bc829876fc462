// Checks of the updater's folder layout.
#include "updater/frontend/folder_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A path that cannot be resolved, such as a folder not made yet, keeps its own name, so that the
// overlap test still has something to compare. Both outcomes end in one "/", and an empty path
// comes out as "/".
std::string Canonical(const std::string& path) {
  const std::string resolved = RealPath(path);
  return WithTrailingSlash(resolved.empty() ? path : resolved);
}

// "/a/b//" becomes "/a/b", and only "/" keeps its slash. The callers hand the result to lstat,
// which would follow a link whose name ends in "/" instead of showing the link itself.
std::string WithoutTrailingSlash(const std::string& path) {
  const std::string slashed = WithTrailingSlash(path);
  return slashed.size() > 1 ? slashed.substr(0, slashed.size() - 1) : slashed;
}

std::string ModeText(mode_t mode) {
  // The mask drops the file type bits and keeps the sticky and set-id bits: 041777 prints as
  // "1777".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Others than root and this user may change what the folder holds.
bool OpenToOthers(const struct stat& st) {
  // A foreign owner counts as open whatever the mode says, because an owner can change the mode at
  // will.
  const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  // In a sticky folder other users cannot rename or remove entries they do not own, so root's /tmp
  // with mode 1777 passes where 0777 would not.
  return !trustedOwner || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky);
}

// The folders above path ("/" included), each checked as a folder nobody
// else may change; path is absolute and free of links.
std::string UntrustedAbove(const std::string& what, const std::string& path) {
  // For "/srv/a/b" the slashes at 0, 4 and 6 give "/", "/srv" and "/srv/a". The last folder itself
  // is left to the caller, which has its own rules for it.
  for (size_t slash = 0; slash != std::string::npos && slash < path.size(); slash = path.find('/', slash + 1)) {
    const std::string above = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::lstat(above.c_str(), &st) != 0) return what + " cannot be checked: " + above + ": " + std::strerror(errno);
    // Asked before owner and mode: a link on Linux shows mode 0777 and would otherwise be reported
    // as a folder open to others.
    if (S_ISLNK(st.st_mode)) return what + " is reached through the symbolic link " + above;
    if (OpenToOthers(st)) {
      return what + " lies in " + above + ", which user " + std::to_string(st.st_uid) + " owns with mode " +
             ModeText(st.st_mode) + ": others could put another folder in its place";
    }
  }
  return "";
}

// Why what stat describes is not this user's alone, or an empty text.
std::string NotPrivate(const std::string& what, const struct stat& st) {
  // Stricter than OpenToOthers: root's ownership does not do when another user runs the program,
  // and the sticky bit excuses nothing.
  if (st.st_uid != ::geteuid()) {
    return what + " belongs to user " + std::to_string(st.st_uid) + ", not to the user orvalle runs as (" +
           std::to_string(::geteuid()) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return what + " may be written by others (mode " + ModeText(st.st_mode) + ")";
  return "";
}

// Reached without a link: the path is its own real path.
bool LinkFree(const std::string& path) {
  const std::string real = RealPath(path);
  // A path that cannot be resolved passes here. Trailing slashes are evened out on both sides, but
  // a "." or ".." component or a doubled slash inside the path makes it differ from its real path.
  return real.empty() || WithTrailingSlash(real) == WithTrailingSlash(path);
}

bool HasDotComponent(const std::string& path) {
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    // Whole components are compared, so "/a/..b" is not taken for a path with "..".
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// A relative path joined to the working folder; empty when the working
// folder cannot be read (or the path is empty).
std::string FromWorkingFolder(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  // With a null buffer and size 0 the C library allocates the text itself, so it has to go back
  // through free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd == nullptr ? std::string() : WithTrailingSlash(cwd.get()) + path;
}

// True when a and b (both ending in "/") are equal or one lies inside the other.
bool Overlap(const std::string& a, const std::string& b) {
  // The closing "/" is what keeps neighbours apart: "/srv/bases/" and "/srv/bases2/" do not
  // overlap, while "/srv/bases/" and "/srv/bases/old/" do.
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

}  // namespace

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Every failure of realpath gives the empty text, a missing last component included.
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

std::string UntrustedOwnFolder(const std::string& label, const std::string& path) {
  const std::string bare = WithoutTrailingSlash(path);
  const std::string what = "The " + label + " folder " + bare;
  struct stat st {};
  if (::lstat(bare.c_str(), &st) != 0) return what + " cannot be checked: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return what + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return what + " is not a folder";
  // Must come before UntrustedAbove, which counts on an absolute path free of links. A relative
  // path is refused here with the same text.
  if (bare.front() != '/' || !LinkFree(bare)) return what + " is reached through a symbolic link";
  if (std::string why = NotPrivate(what, st); !why.empty()) return why;
  return UntrustedAbove(what, bare);
}

std::string UntrustedTempFolder(const std::string& path) {
  const std::string bare = WithoutTrailingSlash(path);
  const std::string what = "The temporary folder " + bare;
  struct stat st {};
  if (::lstat(bare.c_str(), &st) != 0) return what + " cannot be checked: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return what + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return what + " is not a folder";
  // OpenToOthers is used in place of NotPrivate because a shared folder such as /tmp belongs to
  // root and is writable by others.
  if (OpenToOthers(st)) {
    return what + " belongs to user " + std::to_string(st.st_uid) + " with mode " + ModeText(st.st_mode) +
           ": others could put their files in place of orvalle's (only a sticky folder, as /tmp is, may be open "
           "to others)";
  }
  // LinkFree is not asked first: the walk looks at each folder from "/" down and stops at the
  // first one that is a link.
  return UntrustedAbove(what, bare);
}

std::string UntrustedReportLog(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "logs/run.log" gives "logs/", and a bare "run.log" gives ".", which AbsolutePath turns into
  // the working folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (std::string why = UntrustedOwnFolder("report log", AbsolutePath(folder)); !why.empty()) return why;
  struct stat st {};
  const std::string what = "The report log " + path;
  // A log that does not exist yet is accepted, since its folder has just been found writable by
  // this user alone.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "" : what + " cannot be checked: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return what + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return what + " is not a regular file";
  return NotPrivate(what, st);
}

std::string AbsolutePath(const std::string& path) {
  const std::string joined = FromWorkingFolder(path);
  if (joined.empty() || !HasDotComponent(joined)) return joined;
  // "." and ".." are resolved the way the kernel resolves them, through the
  // folders as they are; the last component stays as given, so that a
  // symbolic link there is still seen for what it is.
  std::string bare = WithTrailingSlash(joined);
  bare.pop_back();
  const size_t slash = bare.rfind('/');
  const std::string last = bare.substr(slash + 1);
  // "/srv/a/.." has no last name worth keeping and is resolved whole. For "/srv/../etc/x" only
  // "/srv/../etc/" is resolved and "x" is put back, giving "/etc/x".
  const bool whole = last == "." || last == "..";
  const std::string resolved = RealPath(whole ? bare : bare.substr(0, slash + 1));
  if (resolved.empty() || whole) return resolved;
  return WithTrailingSlash(resolved) + last;
}

std::string LexicalAbsolutePath(const std::string& path) {
  const std::string joined = FromWorkingFolder(path);
  if (joined.empty()) return joined;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= joined.size();) {
    const size_t end = std::min(joined.find('/', start), joined.size());
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // ".." at the top is dropped, as "/.." is "/" itself.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  // "/srv/../.." leaves no parts, which means the root and not a failure.
  return result.empty() ? "/" : result;
}

std::string WithTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An empty path also becomes "/", so a caller for whom empty means unused has to test for that
  // first.
  if (path != "/") path += "/";
  return path;
}

// Folders are checked in list order and the first fault ends the check. With an empty bases path
// basesReal is "/", so any absolute folder in use is then reported as overlapping it.
FolderFault CheckFolderLayout(const std::string& bases, const std::vector<NamedFolder>& folders,
                              const std::vector<std::string>& linkFree) {
  const std::string basesReal = Canonical(bases);
  if (!bases.empty() && !LinkFree(bases)) {
    return {folders.size(), "The bases folder " + bases +
                                " is a symbolic link or reached through one: name its real path " + basesReal};
  }
  std::vector<std::string> real(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    const NamedFolder& folder = folders[i];
    // real[i] stays empty for an unused folder, which the pair loop below relies on to pass over
    // it.
    if (folder.path.empty()) continue;
    const std::string path = WithTrailingSlash(folder.path);
    const std::string bare = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
    struct stat st;
    // A failing lstat is no fault here, so a folder that does not exist yet can still be checked
    // by its name.
    if (::lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return {i, "The " + folder.label + " folder " + folder.path + " is a symbolic link"};
    }
    real[i] = Canonical(path);
    if (real[i] == "/") return {i, "The " + folder.label + " folder may not be /"};
    // Both sides end in one "/", so a difference means a link, a dot component or a doubled slash
    // on the way.
    if (std::find(linkFree.begin(), linkFree.end(), folder.label) != linkFree.end() && real[i] != path) {
      return {i, "The " + folder.label + " folder " + folder.path +
                     " is reached through a symbolic link: name its real path " + real[i]};
    }
    if (Overlap(real[i], basesReal)) {
      return {i, "The " + folder.label + " folder " + folder.path + " overlaps the bases folder " + bases};
    }
    // Comparing with earlier folders only meets each pair once and blames the later one.
    // CheckFolders lists the mirror last for this reason to hold: an overlap with it is then the
    // mirror's fault and refuses the mirror alone.
    for (size_t j = 0; j < i; ++j) {
      if (!real[j].empty() && Overlap(real[i], real[j])) {
        return {i, "The " + folder.label + " folder " + folder.path + " overlaps the " + folders[j].label + " folder " +
                       folders[j].path};
      }
    }
  }
  // Index 0 is also a valid folder, so callers must tell success by the empty text.
  return {0, ""};
}
