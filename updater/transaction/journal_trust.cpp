// The trust checks of a journal left on disk.
#include "updater/transaction/journal_trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "updater/transaction/durable_install.h"

namespace {

// Owned by this process's user and writable by nobody else.
STRING Untrusted(const STRING& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return STRING();  // absent: nothing to trust
  char text[160];
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    std::snprintf(text, sizeof text, " is not a %s", folder ? "folder" : "regular file");
  } else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(text, sizeof text, " has owner %u and mode %03o: others may write it",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
  } else {
    return STRING();
  }
  return path + text;
}

bool HasDotComponent(const STRING& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == STRING::npos) end = path.size();
    const STRING part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// path lies below root (which ends with "/"), or is root itself when
// allowSame.
bool Below(const STRING& path, const STRING& root, bool allowSame = false) {
  if (root.empty() || root.back() != '/' || HasDotComponent(path)) return false;
  if (allowSame && (path == root || path + "/" == root)) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

bool IsCopy(JournalVerb verb) {
  return verb == JournalVerb::kReplace || verb == JournalVerb::kRewrite || verb == JournalVerb::kPromote;
}

// The first folder between root and path that is a symbolic link, or empty.
// An absent folder holds nothing a link could lead to.
STRING LinkOnTheWay(const STRING& path, const STRING& root) {
  for (size_t slash = path.find('/', root.size()); slash != STRING::npos; slash = path.find('/', slash + 1)) {
    const STRING step = path.substr(0, slash);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) return STRING();
    if (S_ISLNK(st.st_mode)) return step;
  }
  return STRING();
}

std::vector<STRING> ReserveEntries(const JournalFile& file) {
  std::vector<STRING> names;
  DIR* dir = ::opendir(file.ReserveFolder().c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const STRING name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

STRING UntrustedJournalFolder(const JournalFile& file) {
  for (const auto& [path, folder] :
       {std::pair<STRING, bool>{file.HiddenFolder(), true}, {file.ReserveFolder(), true}, {file.Path(), false}}) {
    STRING why = Untrusted(path, folder);
    if (!why.empty()) return why;
  }
  return STRING();
}

STRING PathOutsideScope(const JournalState& state, const JournalFile& file, const STRING& folder, const STRING& home,
                        const STRING& reserveRoot) {
  const STRING copies = file.ReserveFolder();
  auto target = [&](const STRING& path) {
    return Below(path, folder) || (!home.empty() && Below(path, home)) || Below(path, reserveRoot);
  };
  for (const JournalRecord& r : state.records) {
    switch (r.verb) {
      case JournalVerb::kKept:
      case JournalVerb::kClear:
        if (!Below(r.first, reserveRoot, true)) return r.first;
        break;
      case JournalVerb::kReplace:
      case JournalVerb::kRewrite:
      case JournalVerb::kPromote:
        if (!target(r.first)) return r.first;
        if (!Below(r.second, copies) || r.second.find('/', copies.size()) != STRING::npos) return r.second;
        break;
      case JournalVerb::kAdd:
      case JournalVerb::kMkdir:
        if (!target(r.first)) return r.first;
        break;
      default:
        break;
    }
  }
  return STRING();
}

STRING LinkedTargetFolder(const JournalState& state, const STRING& folder, const STRING& home,
                          const STRING& reserveRoot) {
  for (const JournalRecord& r : state.records) {
    switch (r.verb) {
      case JournalVerb::kKept:
      case JournalVerb::kClear:
      case JournalVerb::kReplace:
      case JournalVerb::kRewrite:
      case JournalVerb::kPromote:
      case JournalVerb::kAdd:
      case JournalVerb::kMkdir:
        for (const STRING& root : {folder, home, reserveRoot}) {
          if (!Below(r.first, root)) continue;
          if (STRING link = LinkOnTheWay(r.first, root); !link.empty()) return link;
        }
        break;
      default:
        break;
    }
  }
  return STRING();
}

STRING UnnamedReserveCopy(const JournalState& state, const JournalFile& file) {
  std::set<STRING> named;
  for (size_t i = 0; i < state.records.size(); ++i) {
    const JournalRecord& r = state.records[i];
    if (IsCopy(r.verb)) named.insert(NamePart(r.second));
    if (r.verb == JournalVerb::kAdd || r.verb == JournalVerb::kMkdir) named.insert(AddedMarkerName(i));
  }
  for (const STRING& name : ReserveEntries(file)) {
    if (named.count(name) == 0 && name.rfind(kInstallTemporaryPrefix, 0) != 0) return file.ReserveFolder() + name;
  }
  return STRING();
}

bool ReserveFolderEmpty(const JournalFile& file) { return ReserveEntries(file).empty(); }
