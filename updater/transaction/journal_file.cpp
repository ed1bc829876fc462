// The transaction journal's file: record lines, the durable header and the
// flushed appends.
#include "updater/transaction/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "updater/model/local_file.h"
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

bool MakePrivateFolder(const STRING& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

STRING JournalFolder(const STRING& folder) { return folder + kHiddenName; }

STRING AddedMarkerName(size_t index) { return std::to_string(index) + "-added"; }

JournalFile::JournalFile(const STRING& folder) : folder_(folder), hidden_(JournalFolder(folder)) {}

JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool JournalFile::Exists() const { return PathExists(Path()); }

bool JournalFile::Create(const std::vector<JournalRecord>& header) {
  if (Exists()) return false;
  const STRING temp = hidden_ + "journal.new";
  // Without a journal nothing was switched: what was made for it goes again
  // (a full folder or a failed flush leaves no journal.new behind).
  auto failed = [&]() {
    ::unlink(temp.c_str());
    ::rmdir(ReserveFolder().c_str());
    ::rmdir(hidden_.c_str());
    SyncFolder(folder_);
    return false;
  };
  if (!MakePrivateFolder(hidden_) || !MakePrivateFolder(ReserveFolder())) return failed();
  SyncFolder(folder_);
  STRING text = STRING(kHeaderLine) + "\n";
  for (const JournalRecord& record : header) text += RecordLine(record);
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !WriteAll(fd.get(), text.data(), text.size()) || TransactionFault("header") ||
        ::fsync(fd.get()) != 0)
      return failed();
    if (::close(fd.release()) != 0) return failed();
  }
  TransactionStep("journal-header-written");
  if (::rename(temp.c_str(), Path().c_str()) != 0) return failed();
  SyncFolder(hidden_);
  TransactionStep("journal-created");
  sound_ = static_cast<off_t>(text.size());
  return OpenForAppend();
}

bool JournalFile::Cut() { return !TransactionFault("cut") && ::ftruncate(fd_, sound_) == 0 && ::fdatasync(fd_) == 0; }

bool JournalFile::OpenForAppend() {
  if (fd_ >= 0) return true;
  if (sound_ < 0) return false;
  fd_ = ::open(Path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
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
  UniqueFd fd(::open(Path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char block[8192];
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), block, sizeof block);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > kMaxJournal) return std::nullopt;
  }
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
  // The copies go while the journal still names them: copies without a
  // journal are then never a run's doing, and a recovery refuses them.
  if (PathExists(ReserveFolder()) && (!ClearDir(ReserveFolder(), nullptr) || !SyncFolder(ReserveFolder())))
    return false;
  if (::unlink(Path().c_str()) != 0 && errno != ENOENT) return false;
  SyncFolder(hidden_);
  TransactionStep("journal-removed");
  if (PathExists(hidden_) && !ClearDir(hidden_, nullptr)) return false;
  if (::rmdir(hidden_.c_str()) != 0 && errno != ENOENT) return false;
  SyncFolder(folder_);
  return true;
}
