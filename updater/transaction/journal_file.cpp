// The transaction journal's file: record lines, the durable header and the
// flushed appends.
#include "updater/transaction/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/model/value_checks.h"
#include "updater/transaction/durable_install.h"

namespace {

constexpr const char* kHeaderLine = "orvalle-transaction 1";
constexpr const char* kHiddenName = ".orvalle-transaction/";
constexpr size_t kMaxJournal = 64 * 1024 * 1024;

struct VerbName {
  JournalVerb verb;
  const char* name;
  int fields;
};

constexpr VerbName kVerbs[] = {
    {JournalVerb::kKind, "kind", 1},       {JournalVerb::kKept, "kept", 1},       {JournalVerb::kClear, "clear", 1},
    {JournalVerb::kHome, "home", 1},       {JournalVerb::kLinked, "linked", 1},   {JournalVerb::kReplace, "replace", 2},
    {JournalVerb::kRewrite, "rewrite", 2}, {JournalVerb::kAdd, "add", 1},         {JournalVerb::kMkdir, "mkdir", 1},
    {JournalVerb::kCommit, "commit", 0},   {JournalVerb::kCleared, "cleared", 0}, {JournalVerb::kPromote, "promote", 2},
};

const VerbName& VerbOf(JournalVerb verb) {
  for (const VerbName& v : kVerbs) {
    if (v.verb == verb) return v;
  }
  return kVerbs[0];
}

uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

bool NeedsEscape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%' || c == '#'; }

STRING Encode(const STRING& field) {
  static const char kHex[] = "0123456789ABCDEF";
  STRING out;
  for (unsigned char c : field) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<STRING> Decode(std::string_view field) {
  STRING out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = HexDigitValue(field[i + 1]);
    const int low = HexDigitValue(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

STRING RecordLine(const JournalRecord& record) {
  const VerbName& v = VerbOf(record.verb);
  STRING text = v.name;
  if (v.fields >= 1) text += " " + Encode(record.first);
  if (v.fields >= 2) text += " " + Encode(record.second);
  char hash[16];
  std::snprintf(hash, sizeof hash, " #%08x\n", Fnv1a(text));
  return text + hash;
}

// One line without its end; nullopt when it is not a sound record.
std::optional<JournalRecord> ParseRecord(std::string_view line) {
  const size_t mark = line.rfind(" #");
  if (mark == std::string_view::npos || line.size() - mark != 10) return std::nullopt;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", Fnv1a(line.substr(0, mark)));
  if (line.substr(mark + 2) != hash) return std::nullopt;
  std::vector<std::string_view> words;
  for (std::string_view rest = line.substr(0, mark); !rest.empty();) {
    const size_t blank = rest.find(' ');
    words.push_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  if (words.empty()) return std::nullopt;
  for (const VerbName& v : kVerbs) {
    if (words[0] != v.name || static_cast<int>(words.size()) != v.fields + 1) continue;
    JournalRecord record{v.verb, STRING(), STRING()};
    if (v.fields >= 1) {
      std::optional<STRING> first = Decode(words[1]);
      if (!first) return std::nullopt;
      record.first = *first;
    }
    if (v.fields >= 2) {
      std::optional<STRING> second = Decode(words[2]);
      if (!second) return std::nullopt;
      record.second = *second;
    }
    return record;
  }
  return std::nullopt;
}

constexpr const char* kJournalName = "journal";
constexpr const char* kJournalTemporary = "journal.new";
constexpr const char* kReserveName = "reserve";

STRING WithoutTrailingSlash(STRING path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

STRING JournalFolder(const STRING& folder) { return folder + kHiddenName; }

STRING AddedMarkerName(size_t index) { return std::to_string(index) + "-added"; }

namespace {

// Why what stat describes at path cannot be a journal's folder (folder) or
// file: not of that kind, not of this process's user, or writable by others;
// empty when it can.
STRING UntrustedEntry(const STRING& path, const struct stat& st, bool folder) {
  char text[160];
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    std::snprintf(text, sizeof text, " is not a %s", folder ? "folder" : "regular file");
  } else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(text, sizeof text, " has owner %u and mode %03o: others may write it",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
  } else {
    return STRING();
  }
  return WithoutTrailingSlash(path) + text;
}

}  // namespace

JournalFile::JournalFile(const STRING& folder) : folder_(folder), hidden_(JournalFolder(folder)) {}

JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool JournalFile::OpenHidden() {
  if (!hiddenFd_.ok()) hiddenFd_ = OpenFolder(hidden_);
  return hiddenFd_.ok();
}

UniqueFd JournalFile::OpenReserve() const {
  return hiddenFd_.ok() ? OpenFolderAt(hiddenFd_.get(), kReserveName) : UniqueFd();
}

STRING JournalFile::Untrusted() {
  if (!OpenHidden())
    return WithoutTrailingSlash(hidden_) +
           " cannot be opened as a folder without following a link: " + std::strerror(errno);
  struct stat st {};
  if (::fstat(hiddenFd_.get(), &st) != 0) return hidden_ + ": " + std::strerror(errno);
  if (STRING why = UntrustedEntry(hidden_, st, true); !why.empty()) return why;
  for (const auto& [name, folder] : {std::pair<const char*, bool>{kReserveName, true}, {kJournalName, false}}) {
    const STRING path = hidden_ + name;
    if (::fstatat(hiddenFd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // absent: nothing to trust
      return path + ": " + std::strerror(errno);
    }
    if (STRING why = UntrustedEntry(path, st, folder); !why.empty()) return why;
  }
  return STRING();
}

bool JournalFile::Exists() {
  struct stat st {};
  return OpenHidden() && ::fstatat(hiddenFd_.get(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The hidden folder and its reserve folder, made private (0700) or found so.
bool JournalFile::MakeFolders() {
  if (!MakeFolderNoFollow(hidden_, 0700) && errno != EEXIST) return false;
  struct stat st {};
  if (!OpenHidden()) return false;
  if (::fstat(hiddenFd_.get(), &st) != 0 || !UntrustedEntry(hidden_, st, true).empty()) {
    hiddenFd_.reset();  // another's folder: not ours to clean up either
    return false;
  }
  if (::mkdirat(hiddenFd_.get(), kReserveName, 0700) != 0 && errno != EEXIST) return false;
  return ::fstatat(hiddenFd_.get(), kReserveName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         UntrustedEntry(ReserveFolder(), st, true).empty();
}

bool JournalFile::Create(const std::vector<JournalRecord>& header) {
  if (Exists()) return false;
  // Without a journal nothing was switched: what was made for it goes again
  // (a full folder or a failed flush leaves no journal.new behind).
  auto failed = [&]() {
    if (hiddenFd_.ok()) {
      ::unlinkat(hiddenFd_.get(), kJournalTemporary, 0);
      ::unlinkat(hiddenFd_.get(), kReserveName, AT_REMOVEDIR);
      hiddenFd_.reset();
      RemoveFolderNoFollow(hidden_);
    }
    SyncFolder(folder_);
    return false;
  };
  if (!MakeFolders()) return failed();
  SyncFolder(folder_);
  STRING text = STRING(kHeaderLine) + "\n";
  for (const JournalRecord& record : header) text += RecordLine(record);
  {
    FileWriter file;
    file.OpenAt(hiddenFd_.get(), kJournalTemporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    file.Write(text);
    if (!file.Flush() || TransactionFault("header") || !file.Sync() || !file.Close()) return failed();
  }
  TransactionStep("journal-header-written");
  if (::renameat(hiddenFd_.get(), kJournalTemporary, hiddenFd_.get(), kJournalName) != 0) return failed();
  ::fsync(hiddenFd_.get());
  TransactionStep("journal-created");
  sound_ = static_cast<off_t>(text.size());
  return OpenForAppend();
}

bool JournalFile::Cut() { return !TransactionFault("cut") && ::ftruncate(fd_, sound_) == 0 && ::fdatasync(fd_) == 0; }

bool JournalFile::OpenForAppend() {
  if (fd_ >= 0) return true;
  if (sound_ < 0 || !OpenHidden()) return false;
  fd_ = OpenFileAt(hiddenFd_.get(), kJournalName, O_WRONLY | O_APPEND).release();
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && (st.st_size == sound_ || (st.st_size > sound_ && Cut()))) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

bool JournalFile::Append(const JournalRecord& record) {
  if (!intact_ || !OpenForAppend()) return false;
  const STRING line = RecordLine(record);
  if (WriteAll(fd_, line.data(), line.size()) && !TransactionFault(VerbOf(record.verb).name) && ::fdatasync(fd_) == 0) {
    sound_ += static_cast<off_t>(line.size());
    TransactionStep("journal-recorded");
    return true;
  }
  // The line may be on disk, whole or in part, though it failed: it goes,
  // or the file may say more than the caller, who takes the step as not
  // recorded, acts on.
  if (!Cut()) intact_ = false;
  return false;
}

std::optional<std::vector<JournalRecord>> JournalFile::Read() {
  if (!OpenHidden()) return std::nullopt;
  UniqueFd fd = OpenFileAt(hiddenFd_.get(), kJournalName, O_RDONLY);
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  if (!ReadToEnd(fd.get(), text, kMaxJournal)) return std::nullopt;
  std::optional<JournalText> parsed = ParseJournalText(text);
  if (!parsed) return std::nullopt;
  sound_ = static_cast<off_t>(parsed->sound);
  return std::move(parsed->records);
}

std::optional<JournalText> ParseJournalText(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != kHeaderLine) return std::nullopt;
  JournalText parsed;
  parsed.sound = first + 1;
  while (parsed.sound < text.size()) {
    const size_t end = text.find('\n', parsed.sound);
    std::optional<JournalRecord> record =
        end == std::string_view::npos ? std::nullopt : ParseRecord(text.substr(parsed.sound, end - parsed.sound));
    if (!record) {
      // Only the line a crash cut can be damaged: the last one, without its
      // line end. A whole line that fails its hash was damaged after it was
      // written, and nothing tells what else went with it.
      if (end != std::string_view::npos) return std::nullopt;
      break;
    }
    parsed.records.push_back(std::move(*record));
    parsed.sound = end + 1;
  }
  return parsed;
}

bool JournalFile::Remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!OpenHidden()) return errno == ENOENT;
  // The copies go while the journal still names them: copies without a
  // journal are then never a run's doing, and a recovery refuses them.
  // Everything goes through the descriptor of the hidden folder: a folder
  // swapped for a link meanwhile is never emptied through it.
  const UniqueFd reserve = OpenReserve();
  if (reserve.ok() ? !EmptyFolder(reserve.get()) || ::fsync(reserve.get()) != 0 : errno != ENOENT) return false;
  if (::unlinkat(hiddenFd_.get(), kJournalName, 0) != 0 && errno != ENOENT) return false;
  ::fsync(hiddenFd_.get());
  TransactionStep("journal-removed");
  if (!EmptyFolder(hiddenFd_.get())) return false;
  hiddenFd_.reset();
  if (!RemoveFolderNoFollow(hidden_) && errno != ENOENT) return false;
  SyncFolder(folder_);
  return true;
}
