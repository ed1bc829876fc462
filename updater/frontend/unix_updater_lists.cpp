// Reading and saving the lists file.
#include "updater/frontend/unix_updater_lists.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "updater/frontend/profile.h"
#include "updater/frontend/text_file.h"
#include "updater/model/value_checks.h"

namespace {

// Load turns the numbered entries of one list section into data_, and Save writes them back from
// the update tree and the change lists that callers put into data_. Both sides meet in the record
// layout: a numbered list names the records, and each record has its own section. Get has to
// succeed before Save, which refuses to run while loaded_ is false. Save works on copies in memory
// and reaches the file only in its last step, so a failure before that leaves the old lists as
// they were.
constexpr const char* kUnit = "unix_updater_lists";
// Stands for a key that could not be read. Callers compare with it, which keeps an absent key
// apart from one that is present but empty.
constexpr const char* kUnknown = "***UnknownString***";
constexpr const char* kToLoadFlag = "ToLoad";
// Longest value read back, and longest list token.
constexpr size_t kMaxValue = 999;
constexpr size_t kMaxToken = 4096;

// The name serves twice: as the value of an "entryN" key and as the tail of the record's own
// section name. The parent holds another record's name and stays empty for the main description
// and for deleted files. ToLoad must remain the first flag, because Save sets it by index.
struct ListRecord {
  std::string name;
  std::string parent;
  std::string status;
  std::vector<std::pair<std::string, bool>> flags{{kToLoadFlag, false}};
  UpdateFileInfo entry;
};

// Each value from kUpdateTypeCode to kUpdateTypeDesc needs a name here, since TypeFromName walks
// that range and compares without testing for null. Outside the range the null result makes
// WriteFileRecord leave the Type key out.
const char* TypeName(int type) {
  switch (type) {
    case kUpdateTypeCode:
      return "Code";
    case kUpdateTypeBase:
      return "Base";
    case kUpdateTypePatch:
      return "Patch";
    case kUpdateTypeDesc:
      return "Desc";
    default:
      return nullptr;
  }
}

int TypeFromName(const std::string& name) {
  for (int type = kUpdateTypeCode; type <= kUpdateTypeDesc; ++type) {
    if (name == TypeName(type)) return type;
  }
  return kUpdateTypeNone;
}

std::string Join(const std::vector<STRING>& items) {
  std::string out;
  for (const STRING& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

std::vector<STRING> Split(const std::string& text) {
  std::vector<STRING> out;
  std::string token;
  size_t position = 0;
  while (std::optional<size_t> next = NextListToken(text, position, token, kMaxToken)) {
    out.push_back(token);
    position = *next;
  }
  return out;
}

std::string Read(const ProfileText& profile, const std::string& section, const char* key) {
  std::string value;
  // Any result other than kProfileOk counts as an absent key. A longer value is cut to its first
  // 999 bytes, without an error.
  if (profile.Get(section, key, value) != kProfileOk) return kUnknown;
  return value.substr(0, kMaxValue);
}

struct RecordRead {
  UpdateFileInfo entry;
  bool toLoad = false;
  std::string status;
  std::string parent;
};

std::optional<RecordRead> ReadFileRecord(const ProfileText& profile, const std::string& section, Log* log) {
  RecordRead out;
  const std::string fileName = Read(profile, section, "FileName");
  const std::string localPath = Read(profile, section, "LocalPath");
  const std::string type = Read(profile, section, "Type");
  const std::string toLoad = Read(profile, section, kToLoadFlag);
  out.status = Read(profile, section, "ChangeStatus");
  out.parent = Read(profile, section, "Parent");
  const std::string application = Read(profile, section, "Application");
  const std::string component = Read(profile, section, "Component");
  const std::string fromApp = Read(profile, section, "FromAppVersion");
  const std::string fromComp = Read(profile, section, "FromCompVersion");
  // These five keys must exist, or the record is dropped. An empty value passes this test, and
  // Load depends on that for Parent, where empty means a record without a parent.
  for (const std::string& required : {fileName, localPath, type, out.status, out.parent}) {
    if (required == kUnknown) return std::nullopt;
  }
  out.entry.UpdateType = TypeFromName(type);
  if (out.entry.UpdateType == kUpdateTypeNone) {
    if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "Unknown type of file entry in SS list");
    return std::nullopt;
  }
  // The rollback takes these names as paths below the reserve and the
  // bases: a record that could lead elsewhere is not read.
  if (!IsPlainFileName(fileName) || !IsSafeRelativePath(localPath)) {
    if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "Unsafe file name or path in SS list");
    return std::nullopt;
  }
  out.entry.Filename = fileName;
  out.entry.LocalPath = localPath;
  // Text that does not start with a number gives 0 and so false, "1" gives true, and a missing key
  // keeps the default of false.
  if (toLoad != kUnknown) out.toLoad = std::atoi(toLoad.c_str()) != 0;
  if (application != kUnknown) out.entry.ApplicationID = application;
  if (component != kUnknown) out.entry.ComponentID = component;
  if (fromApp != kUnknown) out.entry.FromAppVersion = Split(fromApp);
  if (fromComp != kUnknown) out.entry.FromCompVersion = Split(fromComp);
  return out;
}

// False when a value holds a line break: such a record is not written.
bool WriteFileRecord(ProfileText& profile, const std::string& list, size_t n, const ListRecord& record) {
  // For the update list and the name "3(a.dat)" this gives "RecentChangedFiles:3(a.dat)". Load and
  // the clean-up in Save build the same name from the list entry, so the three must change
  // together.
  const std::string section = list + ":" + record.name;
  const UpdateFileInfo& e = record.entry;
  bool ok = profile.Write(list, ("entry" + std::to_string(n)).c_str(), record.name.c_str()) == kProfileOk;
  auto set = [&](const char* key, const std::string& value) {
    // The write stands before "&& ok" so that it still takes place after an earlier failure, while
    // one failed key keeps the result false to the end.
    ok = profile.Write(section, key, value.c_str()) == kProfileOk && ok;
  };
  set("FileName", e.Filename);
  set("Parent", record.parent);
  set("LocalPath", e.LocalPath);
  set("RelativeSrvPath", e.RelativeSrvPath);
  set("Size", std::to_string(static_cast<long>(e.FileSize)));
  if (!e.FileDate.empty()) set("Date", e.FileDate);
  set("Comment", e.Comment);
  if (e.RestartExecute) set("RestartExecute", "1");
  if (e.RestartSystem) set("OSRestart", "1");
  set("ChangeStatus", record.status);
  if (const char* type = TypeName(e.UpdateType)) set("Type", type);
  set("Application", e.ApplicationID);
  set("Component", e.ComponentID);
  if (!e.FromAppVersion.empty()) set("FromAppVersion", Join(e.FromAppVersion));
  if (!e.FromCompVersion.empty()) set("FromCompVersion", Join(e.FromCompVersion));
  set("ToAppVersion", e.ToAppVersion);
  set("ToCompVersion", e.ToCompVersion);
  if (!e.LocLang.empty()) set("LocLang", Join(e.LocLang));
  if (!e.StopComp.empty()) set("StopComp", Join(e.StopComp));
  for (const auto& [flag, on] : record.flags) set(flag.c_str(), on ? "1" : "0");
  return ok;
}

// The index tells apart tree entries that share a file name but lie in different folders: 3 and
// "a.dat" give "3(a.dat)", 7 and "a.dat" give "7(a.dat)".
std::string NumberedName(size_t n, const STRING& fileName) {
  return std::to_string(n) + "(" + std::string(fileName) + ")";
}

}  // namespace

Unix_UpdaterLists::Unix_UpdaterLists(const STRING& productId, const STRING& productVersion, const STRING& engineName,
                                     Log* log, bool retranslation, std::string backupPath)
    : UpdaterLists(productId, productVersion, engineName, log, retranslation), backupPath_(std::move(backupPath)) {}

UpdaterListsData* Unix_UpdaterLists::Get() {
  // A failed load leaves loaded_ false, so the next call tries again. What is thrown is a const
  // char*, which a handler for std::exception does not catch. Callers record their changes through
  // the returned pointer, and Save later reads them from the same object.
  if (!loaded_ && !Load()) throw "Failed to read updater lists";
  return &data_;
}

bool Unix_UpdaterLists::Load() {
  if (log_ != nullptr) {
    log_->Write(kUnit, kLogDiagnostic, "%s", retranslation_ ? "Reading retranslation lists" : "Reading update lists");
  }
  if (backupPath_.empty()) {
    if (log_ != nullptr) log_->Write(kUnit, 0, "Error reading update lists: backup path empty");
    return false;
  }
  // A missing or unreadable file reads as empty lists.
  ProfileText profile(ReadWholeFile(FilePath()).value_or(std::string()));
  for (size_t n = 0;; ++n) {
    std::string name;
    // Entries are numbered from 0 without gaps. The first missing or empty one ends the list, so
    // an entry behind a gap would not be read.
    if (profile.Get(Section(), ("entry" + std::to_string(n)).c_str(), name) != kProfileOk || name.empty()) break;
    const std::string section = std::string(Section()) + ":" + name.substr(0, 4094);
    std::optional<RecordRead> record = ReadFileRecord(profile, section, log_);
    if (!record) {
      if (log_ != nullptr)
        log_->Write(kUnit, kLogDiagnostic, "Invalid content of '%s' section, skipping", section.c_str());
      // One bad record costs only itself: the count moves on and the records after it are still
      // read.
      continue;
    }
    const std::string& status = record->status;
    if (record->entry.UpdateType == kUpdateTypeDesc && (status == "Deleted" || status == "Modified")) {
      if (record->parent.empty()) {
        data_.DescriptionEntry = record->entry;
      } else {
        data_.ChangedDescriptions.push_back(record->entry);
      }
    }
    if (record->entry.UpdateType == kUpdateTypePatch &&
        (status == "Added" || status == "Modified" || status == "Unchanged")) {
      data_.PatchEntries.push_back(record->entry);
    }
    // The tests in this loop do not exclude each other. A "Modified" patch with ToLoad=1 lands in
    // PatchEntries, ToLoadEntries and RecordedChanges.
    if (record->toLoad) data_.ToLoadEntries.push_back(record->entry);
    // Records marked "Unchanged", "Available", "Applied" or "Failed" are left out here, so they do
    // not come back as recorded changes.
    if (status == "Modified" || status == "Added" || status == "Deleted") {
      const int change = status == "Added" ? kChangeAdded : status == "Deleted" ? kChangeRemoved : kChangeModified;
      data_.RecordedChanges.push_back(ChangedFile{record->entry, change});
    }
  }
  loaded_ = true;
  return true;
}

namespace {
// True when file is a difference file that one of the records' entries
// names, in the same server folder.
bool IsDifferenceOf(const std::vector<ListRecord>& records, const UpdateFileInfo& file) {
  for (const ListRecord& record : records) {
    if (record.entry.RelativeSrvPath != file.RelativeSrvPath) continue;
    for (const DifferenceInfo& difference : record.entry.Difference) {
      if (difference.DiffFile.Filename == file.Filename) return true;
    }
  }
  return false;
}
}  // namespace

// Two lists grow side by side: "all" holds the description and every tree entry, for finding
// parents and difference files, while "saved" holds what will be written. A change or mark that
// matches no saved record makes the whole save fail.
bool Unix_UpdaterLists::Save(const UpdateInfo& constInfo) {
  if (log_ != nullptr) {
    log_->Write(kUnit, kLogDiagnostic, "%s", retranslation_ ? "Saving retranslation lists" : "Saving update lists");
  }
  if (!loaded_) return false;
  UpdateInfo& info = const_cast<UpdateInfo&>(constInfo);
  std::vector<ListRecord> saved;
  std::vector<ListRecord> all;
  ListRecord description;
  description.name = NumberedName(0, info.GetDescriptionEntry().Filename);
  description.status = "Unchanged";
  description.entry = info.GetDescriptionEntry();
  // The description must be the first element of both lists. The parent lookup below counts on it
  // being all[0].
  saved.push_back(description);
  all.push_back(description);
  for (unsigned i = 0; i < info.GetFileCount(); ++i) {
    ListRecord record;
    record.entry = info.GetFileInfo(i);
    record.name = NumberedName(i + 1, record.entry.Filename);
    // Tree entry i sits at all[i + 1], behind the description, hence the shift. A ParentIndex of 2
    // leads to all[3], and -1 leads to the description. An index that lies beyond the entries
    // collected so far also falls back to the description, so parents have to come before their
    // children.
    const size_t parent = static_cast<size_t>(record.entry.ParentIndex + 1);
    record.parent = parent < all.size() ? all[parent].name : all[0].name;
    record.status = "Unchanged";
    all.push_back(record);
    if (retranslation_ ? info.IsRetranslationApplicable(i) : info.IsApplicable(i)) saved.push_back(record);
  }
  for (const ChangedFile& changed : data_.ChangedFiles) {
    // A removed file gets a record of its own, without a search for a match and without a parent.
    if (changed.ChangeStatus == kChangeRemoved) {
      ListRecord record;
      record.name = NumberedName(saved.size(), changed.Entry.Filename);
      record.status = "Deleted";
      record.entry = changed.Entry;
      saved.push_back(record);
      continue;
    }
    // Points into the vector, so nothing may be added to "saved" between the search and the last
    // use of match.
    ListRecord* match = nullptr;
    for (ListRecord& record : saved) {
      const bool same = retranslation_ ? record.entry.RelativeSrvPath + record.entry.Filename ==
                                             changed.Entry.RelativeSrvPath + changed.Entry.Filename
                                       : record.entry.IsSameFile(changed.Entry);
      if (same) {
        match = &record;
        break;
      }
    }
    // A mirror also keeps the difference files of its entries; the lists
    // record the entries only.
    if (match == nullptr && retranslation_ && IsDifferenceOf(all, changed.Entry)) continue;
    if (match == nullptr) {
      if (log_ != nullptr) {
        log_->Write(kUnit, kLogDiagnostic, "Failed to find changed '%s' entry in update tree",
                    (changed.Entry.LocalPath + changed.Entry.Filename).c_str());
      }
      return false;
    }
    match->status = changed.ChangeStatus == kChangeAdded ? "Added" : "Modified";
  }
  // Finds each entry by local path plus file name and applies the change to the first record that
  // fits. It stops at the first entry without a record and returns false.
  auto mark = [&](const std::vector<UpdateFileInfo>& entries, auto&& change) {
    for (const UpdateFileInfo& entry : entries) {
      const STRING wanted = entry.LocalPath + entry.Filename;
      ListRecord* match = nullptr;
      for (ListRecord& record : saved) {
        if (record.entry.LocalPath + record.entry.Filename == wanted) {
          match = &record;
          break;
        }
      }
      if (match == nullptr) {
        if (log_ != nullptr)
          log_->Write(kUnit, kLogDiagnostic, "Failed to find passed postponed component '%s'", wanted.c_str());
        return false;
      }
      change(*match);
    }
    return true;
  };
  // The order decides which status stays: an entry that is both available and failed ends as
  // "Failed", and each of these statuses replaces "Added" or "Modified" from the loop above.
  // ToLoad is a flag beside the status and replaces nothing.
  if (!mark(data_.AvailableEntries, [](ListRecord& r) { r.status = "Available"; }) ||
      !mark(data_.ToLoadEntries, [](ListRecord& r) { r.flags[0].second = true; }) ||
      !mark(data_.AppliedEntries, [](ListRecord& r) { r.status = "Applied"; }) ||
      !mark(data_.FailedEntries, [](ListRecord& r) { r.status = "Failed"; })) {
    return false;
  }
  // Old sections go before the new ones are written, all in memory; the
  // file changes once, as a whole.
  std::optional<std::string> old = ReadWholeFile(FilePath());
  // ENOENT means a first save, which starts from empty text. Any other read error ends the save,
  // because writing then would lose the other list's section. errno is read directly after the
  // failed call, before something else can change it.
  if (!old && errno != ENOENT) {
    if (log_ != nullptr) log_->Write(kUnit, kLogDiagnostic, "Failed to save update lists");
    return false;
  }
  ProfileText profile(old.value_or(std::string()));
  std::string body;
  if (profile.Get(Section(), nullptr, body) == kProfileOk) {
    // The record sections can be found only through the numbered entries, so they are removed
    // first and the list section after them.
    for (size_t n = 0;; ++n) {
      std::string name;
      if (profile.Get(Section(), ("entry" + std::to_string(n)).c_str(), name) != kProfileOk || name.empty()) break;
      profile.Write(std::string(Section()) + ":" + name, nullptr, nullptr);
    }
    profile.Write(Section(), nullptr, nullptr);
  }
  bool written = true;
  // The key number is the place in "saved", not the number inside the name. If tree records 2 and
  // 3 were left out, entry1 holds "1(...)" and entry2 holds "4(...)", which keeps the keys free of
  // the gaps that would end a load.
  for (size_t n = 0; n < saved.size() && written; ++n) written = WriteFileRecord(profile, Section(), n, saved[n]);
  if (!written || !WriteWholeFile(FilePath(), profile.Text())) {
    if (log_ != nullptr) log_->Write(kUnit, kLogDiagnostic, "Failed to save update lists");
    return false;
  }
  if (log_ != nullptr) log_->Write(kUnit, kLogDiagnostic, "Done with update lists");
  return true;
}
