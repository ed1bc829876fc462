// The interposed file calls that fail by the rule in force, and the
// descriptors opened on the files the rule names.
#include "common/testing/file_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Null while no rule is in force: the interposed calls then go straight to the real ones. Each
// call reads the pointer without a lock, so a rule must not be changed once it is stored here.
std::atomic<const FileFaultRule*> g_rule{nullptr};
// Counts the calls that fit the rule, those that skip and count let through included; g_failed
// counts just the ones hit, a call cut short among them. Arm sets both back to zero.
std::atomic<long> g_matched{0};
std::atomic<long> g_failed{0};

// Descriptors opened on a matching path, with the file they were opened on:
// a number the program closed and got again for another file (a socket, a
// pipe) no longer matches.
std::mutex g_opened_lock;
std::map<int, std::pair<dev_t, ino_t>> g_opened;
// Spares the calls the lock and the lookup while no descriptor was ever followed. It stays true
// when the map runs empty again; the destructor of FileFaults resets it.
std::atomic<bool> g_any_opened{false};

// RTLD_NEXT finds the next definition of the name after this object's own. A plain call by name
// from here would land in the interposed function again and recurse without end.
template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looked up once for each function that uses it, at its first call, and kept in a static whose
// type is taken from the declaration of the call.
#define REAL(name) static const auto real_##name = Real<decltype(&::name)>(#name)

bool Matches(const FileFaultRule& rule, const char* path) {
  return path != nullptr && fnmatch(rule.pattern.c_str(), path, 0) == 0;
}

// The path a name relative to a folder's descriptor stands for: the folder's
// path (as the kernel knows it) and the name.
class AtPath {
 public:
  // Falls back to the bare name when the folder adds nothing (an absolute name, AT_FDCWD), when
  // the link cannot be read, or when the result would not fit. For a folder "/tmp/q" and the name
  // "a", readlink gives n = 6 without a terminator; the slash goes to index 6 and strcpy adds "a"
  // and the final zero.
  AtPath(int folder, const char* name) : path_(name) {
    if (name == nullptr || name[0] == '/' || folder == AT_FDCWD) return;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t n = readlink(link, joined_, sizeof joined_ - 1);
    if (n <= 0 || static_cast<size_t>(n) + 1 + strlen(name) >= sizeof joined_) return;
    joined_[n] = '/';
    strcpy(joined_ + n + 1, name);
    path_ = joined_;
  }
  const char* get() const { return path_; }

 private:
  // May point into joined_ of this same object, so what get() returns lasts only as long as the
  // object, and a copy would still point into its source.
  const char* path_;
  char joined_[4096];
};

void Note(const FileFaultRule& rule, const char* call, const char* path) {
  if (rule.log_path.empty()) return;
  // The real calls are used so that writing the log is never matched against the rule, counted or
  // followed, and cannot come back here.
  REAL(open);
  REAL(write);
  REAL(close);
  const int fd = real_open(rule.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[1024];
  const int n = snprintf(line, sizeof line, "%d %s %s\n", static_cast<int>(getpid()), call, path ? path : "-");
  if (n > 0) (void)real_write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line);
  real_close(fd);
}

// Whether this call of a matching file fails now; errno is set when it does.
bool FailsNow(const FileFaultRule& rule, const char* call, const char* path) {
  // While the switch file is absent the call is not counted either, so skip starts counting once
  // that file exists.
  if (!rule.switch_path.empty() && access(rule.switch_path.c_str(), F_OK) != 0) return false;
  const long n = g_matched.fetch_add(1);
  // The calls numbered from skip up to, but not including, skip + count fail. With skip 2 and
  // count 1, calls 0 and 1 pass, 2 fails and 3 passes; a negative count has no upper end.
  if (n < rule.skip || (rule.count >= 0 && n >= rule.skip + rule.count)) return false;
  g_failed.fetch_add(1);
  Note(rule, call, path);
  // Set after Note, whose own system calls may change errno. A shortened call goes on to the real
  // one, which sets errno itself if it fails.
  if (rule.error != kFaultShort) errno = rule.error;
  return true;
}

// What a read or write that the rule hits asks for: nothing (it fails), or
// half of what it was asked when the rule cuts it short.
bool CutShort(size_t* size) {
  const FileFaultRule* rule = g_rule.load();
  if (rule == nullptr || rule->error != kFaultShort) return false;
  // A size of 1 is left alone: a read cut to 0 would look like the end of the file. 4096 becomes
  // 2048, and 3 becomes 1.
  if (*size > 1) *size /= 2;
  return true;
}

// One common bit is enough, so a caller may ask for several kinds of call at once, as OpenCall and
// Track do.
const FileFaultRule* Armed(unsigned call) {
  const FileFaultRule* rule = g_rule.load();
  return rule != nullptr && (rule->calls & call) != 0 ? rule : nullptr;
}

bool PathFails(unsigned call, const char* name, const char* path) {
  const FileFaultRule* rule = Armed(call);
  // The order matters: FailsNow advances the counter, so it must run only once both the kind of
  // call and the path have matched.
  return rule != nullptr && Matches(*rule, path) && FailsNow(*rule, name, path);
}

bool DescriptorFails(unsigned call, const char* name, int fd) {
  const FileFaultRule* rule = Armed(call);
  if (rule == nullptr || !g_any_opened.load()) return false;
  std::pair<dev_t, ino_t> file;
  {
    // Held for the lookup alone; fstat and the log written by FailsNow run without it, so other
    // threads are not kept waiting on them.
    std::lock_guard guard(g_opened_lock);
    const auto found = g_opened.find(fd);
    if (found == g_opened.end()) return false;
    file = found->second;
  }
  struct stat st {};
  // Forget learns only of closes that pass through this file, so the number may by now belong to
  // another file; device and inode settle it.
  if (fstat(fd, &st) != 0 || st.st_dev != file.first || st.st_ino != file.second) return false;
  return FailsNow(*rule, name, "(descriptor)");
}

void Track(int fd, const char* path) {
  if (fd < 0) return;
  // Only rules on reads, writes, syncs or cuts need descriptors followed; one on opens or renames
  // alone is decided by path. Whether a call fails is decided at that call, so a file opened while
  // the switch is off is followed as well.
  const FileFaultRule* rule = Armed(kFaultRead | kFaultWrite | kFaultSync | kFaultTruncate);
  const bool matches = rule != nullptr && Matches(*rule, path);
  // Once something is followed, an open that does not match must still go on to the erase below,
  // because it may have been given a number that is still in the map.
  if (!matches && !g_any_opened.load()) return;
  struct stat st {};
  std::lock_guard guard(g_opened_lock);
  if (matches && fstat(fd, &st) == 0) {
    g_opened[fd] = {st.st_dev, st.st_ino};
    g_any_opened = true;
  } else {
    g_opened.erase(fd);
  }
}

// A copy of a descriptor is followed as its source is: one that takes the
// number of a followed descriptor from an unfollowed source stops being so.
void TrackCopy(int from, int to) {
  if (to < 0 || !g_any_opened.load()) return;
  std::lock_guard guard(g_opened_lock);
  const auto found = g_opened.find(from);
  if (found != g_opened.end()) {
    g_opened[to] = found->second;
  } else {
    g_opened.erase(to);
  }
}

void Forget(int fd) {
  if (!g_any_opened.load()) return;
  std::lock_guard guard(g_opened_lock);
  g_opened.erase(fd);
}

bool OpensToWrite(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }
// "r+" counts as an open to write because of its "+", while "r" and "rb" do not.
bool OpensToWrite(const char* mode) { return mode != nullptr && strpbrk(mode, "wa+") != nullptr; }

// An open to write carries both bits: a rule on kFaultOpen hits every open, one on kFaultOpenWrite
// leaves those for reading alone.
unsigned OpenCall(bool to_write) { return to_write ? kFaultOpen | kFaultOpenWrite : kFaultOpen; }

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// An open of path: fails, or is made by `open` and its descriptor tracked.
template <typename Open>
int OpenThrough(const char* path, int flags, Open open) {
  // Checked before the real open, so an open that fails by the rule neither creates nor truncates
  // the file.
  if (PathFails(OpenCall(OpensToWrite(flags)), "open", path)) return -1;
  const int fd = open();
  Track(fd, path);
  return fd;
}

// A temporary file made from a template (mkstemp and its kin): an open to
// write of the template's path, its descriptor followed under the name made.
template <typename Make>
int MakeTemporary(char* path, Make make) {
  // The path still ends in its X's here; make then rewrites it in place, and Track sees the
  // finished name. A pattern that spells out the X's therefore hits the open but not the later
  // writes.
  if (PathFails(OpenCall(true), "mkstemp", path)) return -1;
  const int fd = make();
  Track(fd, path);
  return fd;
}

// A rename (or link) fails when either name matches.
bool RenameFails(const char* from, const char* to) {
  // Each name is counted by itself. When both match and skip is 1, the first name takes number 0
  // and passes, the second takes number 1, and the very first rename fails.
  return PathFails(kFaultRename, "rename", from) || PathFails(kFaultRename, "rename", to);
}

// Every rule armed stays allocated, reachable from here: a thread may still
// read the last one after it was taken back.
void Arm(const FileFaultRule& rule) {
  // Held by a pointer that is never deleted, so no destructor frees the rules at exit while calls
  // may still read them. The vector has no lock: rules must be armed one at a time.
  static auto* const rules = new std::vector<std::unique_ptr<FileFaultRule>>;
  // The old rule is withdrawn before the counters go back to zero, and the new one is stored last,
  // when it is complete.
  g_rule = nullptr;
  g_matched = 0;
  g_failed = 0;
  rules->push_back(std::make_unique<FileFaultRule>(rule));
  g_rule = rules->back().get();
}

}  // namespace

FileFaults::FileFaults(const FileFaultRule& rule) { Arm(rule); }

FileFaults::FileFaults(unsigned calls, const std::string& pattern, int error, long skip, long count) {
  Arm({.calls = calls,
       .pattern = pattern,
       .error = error,
       .skip = skip,
       .count = count,
       .switch_path = {},
       .log_path = {}});
}

FileFaults::~FileFaults() {
  // Leaves no rule in force rather than bringing back an earlier one, so two of these objects
  // should not overlap. The followed descriptors go too, and the next rule follows only files
  // opened under it.
  g_rule = nullptr;
  std::lock_guard guard(g_opened_lock);
  g_opened.clear();
  g_any_opened = false;
}

long FileFaults::Failed() const { return g_failed.load(); }

extern "C" {

#define MODE_ARGUMENT(flags)                    \
  va_list arguments;                            \
  va_start(arguments, flags);                   \
  const mode_t mode = ModeOf(flags, arguments); \
  va_end(arguments)

int open(const char* path, int flags, ...) {
  MODE_ARGUMENT(flags);
  REAL(open);
  return OpenThrough(path, flags, [&] { return real_open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  MODE_ARGUMENT(flags);
  REAL(open64);
  return OpenThrough(path, flags, [&] { return real_open64(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARGUMENT(flags);
  REAL(openat);
  // Without a rule the readlink in AtPath is spared. With one, the joined path serves the matching
  // only: the real call still gets the caller's folder and name.
  if (g_rule.load() == nullptr) return real_openat(dirfd, path, flags, mode);
  const AtPath full(dirfd, path);
  return OpenThrough(full.get(), flags, [&] { return real_openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARGUMENT(flags);
  REAL(openat64);
  if (g_rule.load() == nullptr) return real_openat64(dirfd, path, flags, mode);
  const AtPath full(dirfd, path);
  return OpenThrough(full.get(), flags, [&] { return real_openat64(dirfd, path, flags, mode); });
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  if (PathFails(OpenCall(OpensToWrite(mode)), "fopen", path)) return nullptr;
  // The stream's descriptor is not handed to Track, so a rule can fail the opening here but does
  // not follow the file through it.
  return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  if (PathFails(OpenCall(OpensToWrite(mode)), "fopen", path)) return nullptr;
  return real_fopen64(path, mode);
}

int mkstemp(char* path) {
  REAL(mkstemp);
  return MakeTemporary(path, [&] { return real_mkstemp(path); });
}

int mkstemp64(char* path) {
  REAL(mkstemp64);
  return MakeTemporary(path, [&] { return real_mkstemp64(path); });
}

int mkostemp(char* path, int flags) {
  REAL(mkostemp);
  return MakeTemporary(path, [&] { return real_mkostemp(path, flags); });
}

int mkostemp64(char* path, int flags) {
  REAL(mkostemp64);
  return MakeTemporary(path, [&] { return real_mkostemp64(path, flags); });
}

int mkstemps(char* path, int suffix) {
  REAL(mkstemps);
  return MakeTemporary(path, [&] { return real_mkstemps(path, suffix); });
}

int mkstemps64(char* path, int suffix) {
  REAL(mkstemps64);
  return MakeTemporary(path, [&] { return real_mkstemps64(path, suffix); });
}

int mkostemps(char* path, int suffix, int flags) {
  REAL(mkostemps);
  return MakeTemporary(path, [&] { return real_mkostemps(path, suffix, flags); });
}

int mkostemps64(char* path, int suffix, int flags) {
  REAL(mkostemps64);
  return MakeTemporary(path, [&] { return real_mkostemps64(path, suffix, flags); });
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (PathFails(kFaultMkdir, "mkdir", path)) return -1;
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  // The temporary AtPath lives until the whole condition is evaluated, which is as long as
  // PathFails needs its string.
  if (g_rule.load() != nullptr && PathFails(kFaultMkdir, "mkdir", AtPath(dirfd, path).get())) return -1;
  return real_mkdirat(dirfd, path, mode);
}

char* mkdtemp(char* path) {
  REAL(mkdtemp);
  if (PathFails(kFaultMkdir, "mkdtemp", path)) return nullptr;
  return real_mkdtemp(path);
}

int dup(int fd) {
  REAL(dup);
  const int copy = real_dup(fd);
  TrackCopy(fd, copy);
  return copy;
}

int dup2(int fd, int to) {
  REAL(dup2);
  // The kernel closes whatever held the number `to` without a call to close, so TrackCopy has to
  // replace or drop the old entry.
  const int copy = real_dup2(fd, to);
  TrackCopy(fd, copy);
  return copy;
}

int dup3(int fd, int to, int flags) {
  REAL(dup3);
  const int copy = real_dup3(fd, to, flags);
  TrackCopy(fd, copy);
  return copy;
}

// The argument is passed on as the C library reads it, whatever the command.
#define FCNTL_THROUGH(real)                                                    \
  va_list arguments;                                                           \
  va_start(arguments, command);                                                \
  void* const argument = va_arg(arguments, void*);                             \
  va_end(arguments);                                                           \
  const int result = real(fd, command, argument);                              \
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) TrackCopy(fd, result); \
  return result

// Never fails by a rule; it is interposed because F_DUPFD and F_DUPFD_CLOEXEC make copies that
// must be followed like those of dup.
int fcntl(int fd, int command, ...) {
  REAL(fcntl);
  FCNTL_THROUGH(real_fcntl);
}

int fcntl64(int fd, int command, ...) {
  REAL(fcntl64);
  FCNTL_THROUGH(real_fcntl64);
}

int close(int fd) {
  REAL(close);
  // Forgotten before the real close: afterwards another thread could be given the number at once,
  // and this erase would drop its fresh entry.
  Forget(fd);
  return real_close(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  // A hit has two outcomes: -1 with errno already set, or, for kFaultShort, a real write of half
  // the bytes. Asked for 100, it then writes at most 50, and the caller has to continue.
  if (DescriptorFails(kFaultWrite, "write", fd) && !CutShort(&size)) return -1;
  return real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  if (DescriptorFails(kFaultWrite, "pwrite", fd) && !CutShort(&size)) return -1;
  return real_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  REAL(pwrite64);
  if (DescriptorFails(kFaultWrite, "pwrite", fd) && !CutShort(&size)) return -1;
  return real_pwrite64(fd, data, size, offset);
}

// A vector written short is its first piece cut, as the kernel may do.
ssize_t writev(int fd, const struct iovec* pieces, int count) {
  REAL(writev);
  if (DescriptorFails(kFaultWrite, "writev", fd)) {
    // For pieces of 10 and 20 bytes, a short write sends 5 bytes of the first and nothing of the
    // second, so a plain write is enough.
    size_t first = count > 0 ? pieces[0].iov_len : 0;
    if (!CutShort(&first)) return -1;
    REAL(write);
    return real_write(fd, count > 0 ? pieces[0].iov_base : nullptr, first);
  }
  return real_writev(fd, pieces, count);
}

ssize_t read(int fd, void* buffer, size_t size) {
  REAL(read);
  if (DescriptorFails(kFaultRead, "read", fd) && !CutShort(&size)) return -1;
  return real_read(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  REAL(pread);
  if (DescriptorFails(kFaultRead, "pread", fd) && !CutShort(&size)) return -1;
  return real_pread(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  REAL(pread64);
  if (DescriptorFails(kFaultRead, "pread", fd) && !CutShort(&size)) return -1;
  return real_pread64(fd, buffer, size, offset);
}

int fsync(int fd) {
  REAL(fsync);
  if (DescriptorFails(kFaultSync, "fsync", fd)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (DescriptorFails(kFaultSync, "fdatasync", fd)) return -1;
  return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  if (DescriptorFails(kFaultTruncate, "ftruncate", fd)) return -1;
  return real_ftruncate(fd, length);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  return RenameFails(from, to) ? -1 : real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  if (g_rule.load() == nullptr) return real_renameat(from_dir, from, to_dir, to);
  return RenameFails(AtPath(from_dir, from).get(), AtPath(to_dir, to).get())
             ? -1
             : real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  if (g_rule.load() == nullptr) return real_renameat2(from_dir, from, to_dir, to, flags);
  return RenameFails(AtPath(from_dir, from).get(), AtPath(to_dir, to).get())
             ? -1
             : real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  if (PathFails(kFaultRemove, "unlink", path)) return -1;
  return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  // Removing a folder (AT_REMOVEDIR) falls under kFaultRemove as well and is logged as "unlink".
  if (g_rule.load() != nullptr && PathFails(kFaultRemove, "unlink", AtPath(dirfd, path).get())) return -1;
  return real_unlinkat(dirfd, path, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  // A link is governed by kFaultRename and shares its counter and its name in the log.
  return RenameFails(from, to) ? -1 : real_link(from, to);
}

}  // extern "C"

#ifdef FILE_FAULTS_FROM_ENVIRONMENT
namespace {
int ErrnoNamed(const char* name) {
  static const std::pair<const char*, int> kNames[] = {{"ENOSPC", ENOSPC}, {"EMFILE", EMFILE},    {"ENFILE", ENFILE},
                                                       {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},      {"ENOMEM", ENOMEM},
                                                       {"EIO", EIO},       {"EROFS", EROFS},      {"EACCES", EACCES},
                                                       {"EINTR", EINTR},   {"SHORT", kFaultShort}};
  // Unset or empty means ENOSPC. Text outside the table is read as a number, so "28" gives 28.
  if (name == nullptr || *name == '\0') return ENOSPC;
  for (const auto& [text, value] : kNames) {
    if (strcmp(text, name) == 0) return value;
  }
  return atoi(name);
}

unsigned CallsNamed(const char* list) {
  static const std::pair<const char*, unsigned> kNames[] = {
      {"open", kFaultOpen},     {"openw", kFaultOpenWrite},   {"write", kFaultWrite},
      {"sync", kFaultSync},     {"truncate", kFaultTruncate}, {"rename", kFaultRename},
      {"remove", kFaultRemove}, {"read", kFaultRead},         {"mkdir", kFaultMkdir}};
  unsigned calls = 0;
  std::string names = list;
  // For "open,write" the pieces are 0 to 4 and 5 to 10; start then becomes 11, past the size of
  // 10, and the loop ends. An unknown name adds no bit.
  for (size_t start = 0; start <= names.size();) {
    const size_t end = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, end - start);
    for (const auto& [text, value] : kNames) {
      if (name == text) calls |= value;
    }
    start = end + 1;
  }
  return calls;
}

std::string Variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// Runs when the object is loaded, before main, and nothing here takes the rule back later. A child
// process started with the same variables arms a rule of its own, with its own counters.
__attribute__((constructor)) void ArmFromEnvironment() {
  const std::string calls = Variable("VESTRA_FAULT_CALLS");
  if (calls.empty()) return;
  FileFaultRule rule;
  rule.calls = CallsNamed(calls.c_str());
  rule.pattern = Variable("VESTRA_FAULT_PATH");
  if (rule.pattern.empty()) rule.pattern = "*";
  rule.error = ErrnoNamed(getenv("VESTRA_FAULT_ERRNO"));
  rule.skip = atol(Variable("VESTRA_FAULT_SKIP").c_str());
  const std::string count = Variable("VESTRA_FAULT_COUNT");
  // Unset means no limit, whereas an unset skip is read by atol as 0: by default every matching
  // call fails from the first on.
  rule.count = count.empty() ? -1 : atol(count.c_str());
  rule.switch_path = Variable("VESTRA_FAULT_SWITCH");
  rule.log_path = Variable("VESTRA_FAULT_LOG");
  Arm(rule);
}
}  // namespace
#endif
