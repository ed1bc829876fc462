// The trust checks of a journal left on disk.
#include "updater/transaction/journal_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"

namespace {

// Compares whole parts between slashes, so "/a/../b" is caught while "/a/..b" passes. The last
// part ends at the size of the path, so a trailing ".." is caught too.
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
  // A root without its final slash is refused, because the prefix test below would take "/a/bc" to
  // lie in "/a/b". An empty root holds nothing, so an empty home admits no path.
  if (root.empty() || root.back() != '/' || HasDotComponent(path)) return false;
  // The folder may be written without its final slash: for root "/r/", both "/r/" and "/r" pass.
  if (allowSame && (path == root || path + "/" == root)) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

bool IsCopy(JournalVerb verb) {
  return verb == JournalVerb::kReplace || verb == JournalVerb::kRewrite || verb == JournalVerb::kPromote;
}

// The first folder between root and path that is a symbolic link, or empty.
// An absent folder holds nothing a link could lead to.
STRING LinkOnTheWay(const STRING& path, const STRING& root) {
  // The search starts just past root, so root itself is not tested, nor is a last name with no
  // slash after it: for root "/b/" and path "/b/x/y" only "/b/x" is looked at.
  for (size_t slash = path.find('/', root.size()); slash != STRING::npos; slash = path.find('/', slash + 1)) {
    const STRING step = path.substr(0, slash);
    struct stat st {};
    // An error other than ENOENT reports the folder as a link would be, so one that cannot be
    // examined stops the check.
    if (!StatNoFollow(step, &st)) return errno == ENOENT ? STRING() : step;
    if (S_ISLNK(st.st_mode)) return step;
  }
  return STRING();
}

std::vector<STRING> ReserveEntries(const JournalFile& file) {
  std::vector<STRING> names;
  const UniqueFd fd = file.OpenReserve();
  if (!fd.ok()) return names;
  ForEachEntry(fd.get(), [&](const char* name) {
    names.push_back(name);
    return true;
  });
  return names;
}

}  // namespace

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
        // With copies "/r/j/", the path "/r/j/3" passes, but "/r/j/a/3" is returned because
        // another slash follows the prefix.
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
        // One root may lie inside another, so the path is walked from each root that holds it.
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
    // The marker's name comes from the record's index in the whole list, header records included:
    // an add right after the kind record gets AddedMarkerName(1). Dropping or reordering records
    // before this point would leave real markers unnamed.
    if (r.verb == JournalVerb::kAdd || r.verb == JournalVerb::kMkdir) named.insert(AddedMarkerName(i));
  }
  for (const STRING& name : ReserveEntries(file)) {
    if (named.count(name) == 0 && name.rfind(kInstallTemporaryPrefix, 0) != 0) return file.ReserveFolder() + name;
  }
  return STRING();
}

// A leftover temporary counts as an entry here, though UnnamedReserveCopy lets it pass.
bool ReserveFolderEmpty(const JournalFile& file) { return ReserveEntries(file).empty(); }
