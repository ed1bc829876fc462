// The new set of the bases folder, as the run's transaction would leave it,
// opened with the engine's loader and read as the daemon's user may, before
// anything is switched.
#include <pwd.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "engine/core/bases/base_set.h"
#include "updater/engine/set_load_child.h"
#include "updater/engine/updater.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/request_answer.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";
constexpr const char* kCheckFolder = "set-check";
constexpr const char* kSetList = "zeb.set";
// Far more than any set takes to load; a loader that takes longer would
// hold the daemon's reload as long.
constexpr unsigned kLoadSeconds = 300;
// Room for a set list entry: the loader's own bound on a path.
constexpr int kEntryRoom = 4096;

// The folder the path reaches is folder itself: the same device and inode,
// however the path is written ("/./", "//", "..", a link on the way).
bool IsFolder(const STRING& path, const struct stat& folder) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == folder.st_dev &&
         st.st_ino == folder.st_ino;
}

// The daemon's engine processes read with the owner user's own group and no
// other (they drop the supplementary ones), by the permission bits.
bool Readable(const struct stat& st, uid_t uid, gid_t gid) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

// Copies at most bound bytes of the open regular file into the folder under
// name; an empty text when done, else what failed. A file larger than its
// bound is not copied at all: its size is nobody's word but its writer's.
std::string CopyBounded(int from, int folder, const std::string& name, uint64_t bound,
                        const FileAttributes& attributes) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return name + " cannot be read: " + std::strerror(errno);
  if (static_cast<uint64_t>(st.st_size) > bound)
    return name + " is larger (" + std::to_string(st.st_size) + " bytes) than the set gives it (" +
           std::to_string(bound) + " bytes)";
  FileWriter copy;
  if (!copy.OpenAt(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600))
    return "the copy of " + name + " cannot be made: " + std::strerror(copy.Error());
  uint64_t done = 0;
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = ReadSome(from, block, sizeof block);
    if (got < 0) return name + " cannot be read: " + std::strerror(errno);
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
    if (done > bound) return name + " grew past the size the set gives it (" + std::to_string(bound) + " bytes)";
    copy.Write(block, static_cast<size_t>(got));
  }
  if (!GiveAttributes(copy.fd(), attributes) && copy.ok()) copy.Fail(errno);
  if (!copy.Close()) return "the copy of " + name + " cannot be written: " + std::strerror(copy.Error());
  return std::string();
}
}  // namespace

std::optional<Updater::BasesUser> Updater::BasesReader(const STRING& basesFolder) {
  const STRING& user = Settings->Get()->OwnerUser;
  // Only root can read as another user; a run as that user reads as it.
  if (user.empty() || ::geteuid() != 0) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return BasesUser{user, found->pw_uid, found->pw_gid};
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogWarning,
                     "The owner user %s (OwnerUser) is not known here: the new set of %s is checked as root reads it",
                     user.c_str(), basesFolder.c_str());
  return std::nullopt;
}

int Updater::CheckNewSetLoads(const STRING& basesFolder, const STRING& workDir, UpdaterTransaction& transaction) {
  const UniqueFd bases = OpenFolder(basesFolder);
  struct stat basesStat {};
  if (bases.ok() && ::fstat(bases.get(), &basesStat) != 0) basesStat = {};
  // Every folder an operation names is known by what it is, not by its
  // text: "%BaseFolder%/." is the bases folder.
  std::map<STRING, bool> isBases;
  auto inBases = [&](const STRING& folder) {
    auto [it, fresh] = isBases.emplace(folder, false);
    if (fresh) it->second = folder == basesFolder || (bases.ok() && IsFolder(folder, basesStat));
    return it->second;
  };
  // What the transaction does to the bases folder: the files it removes and
  // the new version of each file it installs there (a transform's result
  // included, built beforehand), the last operation on a name winning.
  std::set<STRING> removed;
  std::map<STRING, STRING> installed;
  for (const TransactionComponent& component : transaction.Components()) {
    for (const AtomicFileOperation& op : component.transaction->Operations()) {
      if (!inBases(op.targetDir)) continue;
      if (op.type == kOperationRemove) {
        installed.erase(op.name);
        removed.insert(op.name);
      } else if (op.type == kOperationReplace || op.type == kOperationAdd) {
        removed.erase(op.name);
        installed[op.name] = op.sourceDir + op.name;
      }
    }
  }
  if (removed.empty() && installed.empty()) return kUpdaterOk;
  struct stat st {};
  const bool hadSet = bases.ok() && ::fstatat(bases.get(), kSetList, &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Bases that hold no set list (files of another kind) are nothing the
  // engine loads, before or after.
  if (!hadSet && installed.count(kSetList) == 0) return kUpdaterOk;

  auto failed = [&](const STRING& why) {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError,
                       "The new set of %s cannot be checked before it is installed (%s); nothing is switched, and the "
                       "bases stay as they are",
                       basesFolder.c_str(), why.c_str());
    return kUpdaterLocalFileFailed;
  };
  auto folderFailed = [&](const STRING& folder) {
    PublishErrorNamed(kJournalFolderFailed, kKeyName, folder);
    return failed("no folder " + folder + " for it: " + std::strerror(errno));
  };
  // The new set is put together in a private folder of the run's: the
  // files its list names, each as the run would leave it.
  const UniqueFd work = OpenFolder(workDir);
  if (!work.ok()) return folderFailed(workDir);
  if (!bases.ok()) return failed("the bases folder cannot be opened: " + STRING(std::strerror(errno)));
  const STRING checkFolder = workDir + kCheckFolder + "/";
  RemoveAt(work.get(), kCheckFolder);
  if (::mkdirat(work.get(), kCheckFolder, 0700) != 0) return folderFailed(checkFolder);
  struct Cleanup {
    int folder;
    ~Cleanup() { RemoveAt(folder, kCheckFolder); }
  } cleanup{work.get()};
  const UniqueFd check = OpenFolderAt(work.get(), kCheckFolder);
  if (!check.ok() || ::mkdirat(check.get(), "set", 0700) != 0) return folderFailed(checkFolder + "set");
  if (::mkdirat(check.get(), "tmp", 0700) != 0) return folderFailed(checkFolder + "tmp");
  const UniqueFd set = OpenFolderAt(check.get(), "set");
  if (!set.ok()) return folderFailed(checkFolder + "set");

  // The bound of each file: the size the new description signs for it, else
  // the engine's own bound.
  std::map<STRING, uint64_t> signedSize;
  const UpdateInfo& next = transaction.GetUpdateInfo();
  for (unsigned i = 0; i < next.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = next.GetFileInfo(i);
    if (e.FileSize >= 0 && IsEntryApplicable(e) && inBases(e.LocalPath))
      signedSize[e.Filename] = static_cast<uint64_t>(e.FileSize);
  }
  auto boundOf = [&](const STRING& name) -> uint64_t {
    if (const auto it = signedSize.find(name); it != signedSize.end()) return it->second;
    return name == kSetList ? kMaxSetListBytes : kMaxBaseFileBytes;
  };
  // Copies one file of the new set: its new version, or the bases' file
  // the run keeps. Nothing else of the bases folder is read.
  auto copyOne = [&](const STRING& name) -> std::string {
    if (removed.count(name) != 0) return std::string();  // the loader finds it missing, as the daemon will
    const auto it = installed.find(name);
    const UniqueFd file =
        it != installed.end() ? OpenNoFollow(it->second, O_RDONLY) : OpenFileAt(bases.get(), name.c_str(), O_RDONLY);
    if (!file.ok()) {
      if (it == installed.end() && errno == ENOENT) return std::string();
      return name + " cannot be opened: " + std::strerror(errno);
    }
    struct stat fileStat {};
    const FileAttributes attributes =
        it != installed.end() ? InstallAttributes(basesFolder, name, it->second)
                              : (::fstat(file.get(), &fileStat) == 0 ? AttributesOf(fileStat) : FileAttributes(0600));
    return CopyBounded(file.get(), set.get(), name, boundOf(name), attributes);
  };
  if (const std::string why = copyOne(kSetList); !why.empty()) return failed(why);
  std::string list;
  if (!ReadWholeFileAt(set.get(), kSetList, list, kMaxSetListBytes) && errno != ENOENT)
    return failed(std::string("the new set list cannot be read: ") + std::strerror(errno));
  std::set<STRING> copied{kSetList};
  for (const std::string& entry : set_list_entries(FileBytes(list.begin(), list.end()), kEntryRoom)) {
    // A name with a folder in it is not the bases' own file: the loader
    // finds it missing here, and so the set is refused.
    if (entry.find('/') != std::string::npos || entry == "." || entry == ".." || !copied.insert(entry).second) continue;
    if (const std::string why = copyOne(entry); !why.empty()) return failed(why);
  }

  // Every file of the new set as the daemon's user will find it: one it may
  // not read leaves the daemon without bases as surely as one that does not
  // load.
  if (const std::optional<BasesUser> reader = BasesReader(basesFolder)) {
    for (const STRING& name : copied) {
      struct stat copy {};
      if (::fstatat(set.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
          Readable(copy, reader->uid, reader->gid))
        continue;
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError,
                         "The new set of %s cannot be read by the daemon's user %s (%s would be owner %u, group %u, "
                         "mode %04o); it is not installed, and the bases stay as they are",
                         basesFolder.c_str(), reader->name.c_str(), name.c_str(), static_cast<unsigned>(copy.st_uid),
                         static_cast<unsigned>(copy.st_gid), static_cast<unsigned>(copy.st_mode & 07777));
      return kUpdaterSetDoesNotLoad;
    }
  }

  const SetLoadResult load = LoadSetInChild(checkFolder + "set", checkFolder + "tmp", kLoadSeconds, [this] {
    return Callbacks != nullptr && Callbacks->OnRequest(kRequestCancelOperation) == kAnswerCancel;
  });
  if (load.loaded) return kUpdaterOk;
  if (load.cancelled) {
    Note(kUnit, "The check of the new set was cancelled, giving up");
    return kUpdaterCancelled;
  }
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogError,
                     "The new set of %s does not load with the engine (%s); it is not installed, and the bases stay "
                     "as they are",
                     basesFolder.c_str(), load.why.c_str());
  return kUpdaterSetDoesNotLoad;
}
