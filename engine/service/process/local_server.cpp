// The local scan server's process, its scanning children, and a check with
// its time-out.
#include "engine/service/process/local_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include "engine/core/engine/core_api.h"
#include "engine/core/engine/zum_av_engine.h"
#include "engine/core/file/process_temp_folder.h"
#include "engine/core/file/system_failure.h"
#include "common/file_open.h"
#include "common/file_writer.h"
#include "common/fd_io.h"
#include "common/shortage.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/process/check_state.h"
#include "engine/service/process/checked_file.h"
#include "engine/service/process/manager_state.h"
#include "engine/service/process/process_group.h"
#include "engine/service/zum_check_flags.h"
#include "engine/service/zum_check_result.h"
#include "engine/service/zum_check_verdict.h"

namespace {

IpcInstance* g_instance = nullptr;
LocalServerOps g_ops;
// The pipe whose write end only the manager holds.
int g_manager_watch[2] = {-1, -1};

// After the check's time-out the engine is asked to stop; a scan that does
// not stop within this grace ends with its process.
constexpr unsigned kTimeoutGraceSeconds = 3;
constexpr unsigned long kMonitorServerStart = 17;

void OnLocalServerSignal(int signal) {
  CheckState& check = TheCheckState();
  if (signal == IpcCancelSignal()) {
    check.interrupted = 1;
    if (check.scanning != 0) core_interrupt();
    return;
  }
  if (signal == SIGALRM) {
    if (check.timed_out != 0) ::_exit(0);
    check.timed_out = 1;
    check.interrupted = 1;
    if (check.scanning != 0) core_interrupt();
    ::alarm(kTimeoutGraceSeconds);
    return;
  }
  // The stop of the server: nothing of this process is worth finishing.
  ::_exit(0);
}

void Install(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, previous);
}

// Whether the process could not map the memory a check may need (its
// address space limit reached, or the system's memory spent).
bool MemoryShort();

// A scanning child that faults or aborts while it checks, when memory ran
// short (an allocation of the check failed, or nothing more can be mapped),
// died of the shortage rather than of the file: before it ends it replies
// so, as a check that ran short does. Any other such end stays what it was.
void OnCrash(int signal) {
  if (TheCheckState().reply != nullptr && (zumio::SystemFailureSlot() == ENOMEM || MemoryShort())) {
    server_local_last_words();
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The stack OnCrash runs on: a fault of a stack that could not grow leaves
// no room on the stack itself.
alignas(16) char g_crash_stack[64 * 1024];

void InstallCrashHandlers() {
  stack_t stack{};
  stack.ss_sp = g_crash_stack;
  stack.ss_size = sizeof(g_crash_stack);
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnCrash;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

// The manager or the daemon is gone: end the whole scan server group.
void OnOwnerGone(int) { EndOwnProcessGroup(); }

void LocalServerAfterFork(int) {
  ::close(g_manager_watch[1]);
  g_manager_watch[1] = -1;
  for (int& fd : TheManagerState().signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ipc_clear_process_watches();
  ipc_add_process_watch(g_manager_watch[0], OnOwnerGone);
  if (TheManagerState().daemon_watch_fd >= 0) ipc_add_process_watch(TheManagerState().daemon_watch_fd, OnOwnerGone);
}

void InitLocalServerChild() {
  Install(IpcCancelSignal(), OnLocalServerSignal, nullptr);
  Install(IpcStopSignal(), OnLocalServerSignal, nullptr);
  InstallCrashHandlers();
  TheCheckState().cache.reset();
  const int fd = ::open("/dev/zummonitor", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::ioctl(fd, kMonitorServerStart);
    ::close(fd);
  }
}

// Each scanning child works in its own temporary subfolder, which the
// accepting process removes once it reaped the child, however it ended.
void EnterScanningChild() { zumio::EnterProcessTempFolder(); }
// Closing the cache saves the checked-objects database.
void LeaveScanningChild() { TheCheckState().cache.reset(); }
void ScanningChildReaped(pid_t pid) { zumio::RemoveProcessTempFolder(pid); }

void CloseWatch() {
  for (int& fd : g_manager_watch) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool MakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    struct stat st;
    if (!prefix.empty() && ::lstat(prefix.c_str(), &st) != 0 && ::mkdir(prefix.c_str(), 0777) != 0) return false;
    if (slash == std::string::npos) return true;
  }
}

void FillNames(const ZumScanResult& result, CheckFileReply* reply) {
  reply->warnings = JoinNames(result.warnings);
  reply->virus_names = JoinNames(result.detected);
  reply->suspicions = JoinNames(result.suspicions);
  reply->cured_objects = JoinNames(result.cured);
}

bool IsOutOfMemory(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Ends the alarm of a timed check. A check cut short by its time-out has
// no trustworthy result: the process ends here and the caller sees the
// time-out as an engine error.
void EndTimeOut(bool timed, const struct sigaction& previous) {
  if (!timed) return;
  ::alarm(0);
  ::sigaction(SIGALRM, &previous, nullptr);
  if (TheCheckState().timed_out != 0) ::_exit(0);
}

// After a cancellation the reply says "interrupted" (code 0) and nothing
// else; true when that is the reply.
bool ReplyInterrupted(CheckFileReply* reply) {
  CheckState& check = TheCheckState();
  if (check.interrupted == 0) return false;
  reply->code = 0;
  reply->interrupted = 1;
  check.interrupted = 0;
  return true;
}

void CancelScan() {
  if (TheCheckState().scanning != 0) core_interrupt();
}

// What a check may need of the process beyond what it holds: descriptors
// for the file, its temporary files and the modules' own, and memory to
// unpack into.
constexpr int kSpareDescriptors = 8;
constexpr size_t kSpareMemory = size_t{64} << 20;

bool MemoryShort() {
  void* probe =
      ::mmap(nullptr, kSpareMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return true;
  ::munmap(probe, kSpareMemory);
  return false;
}

// The shortage (errno) that would cut the next check short, or 0. A
// scanning child whose open-file limit or address space was cut (by its
// owner, or by a system that ran short) says so rather than judge what it
// could not read.
int ShortOfRoom() {
  int held[kSpareDescriptors];
  int count = 0;
  int error = 0;
  for (; count < kSpareDescriptors; ++count) {
    held[count] = ::eventfd(0, EFD_CLOEXEC);
    if (held[count] < 0) {
      error = errno;
      break;
    }
  }
  for (int i = 0; i < count; ++i) ::close(held[i]);
  if (IsShortageError(error)) return error;
  return MemoryShort() ? ENOMEM : 0;
}

// A check that met a shortage or an I/O error did not see its file whole:
// the failure is the reply, whatever the scan made of the bytes it got
// (an object cut short by a failed read reads as corrupted, or clean). Only
// a detection stands beside it.
void ReplySystemFailure(int failure, CheckFileReply* reply) {
  if (failure == 0) return;
  const ZumResultRow* row = FindZumResult(reply->code);
  if (row != nullptr && row->verdict == ZumVerdict::kDetected) return;
  reply->code = kZumError;
  reply->system_error = failure;
}

}  // namespace

CheckState& TheCheckState() {
  static CheckState state;
  return state;
}

uint32_t MapCheckFlags(uint32_t check_flags) { return check_flags & zumcheck::kPassedOn; }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ' ';
    joined += name;
  }
  return joined;
}

bool CopyToCureFolder(const std::string& cure_folder, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = cure_folder + (slash == std::string::npos ? "" : path.substr(0, slash));
  if (!MakeFolders(folder)) {
    CancelScan();
    return false;
  }
  const std::string target = cure_folder + "/" + path;
  const UniqueFd source = OpenFile(path, O_RDONLY);
  struct stat st;
  if (!source.ok() && errno == ENOENT) return false;
  if (!source.ok() || ::fstat(source.get(), &st) != 0) {
    CancelScan();
    return false;
  }
  ::unlink(target.c_str());
  FileWriter out;
  if (!out.Open(target, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777)) {
    CancelScan();
    return false;
  }
  const int64_t written = out.CopyFrom(source.get());
  if (out.Close() && written == st.st_size) return true;
  ::unlink(target.c_str());
  CancelScan();
  return false;
}

namespace {

int StartServer(const std::string& path) {
  g_ops.CheckFile = OnLocalServerCheckFile;
  TheManagerState().local_server_path = path;
  if (ipc_instance_create(&g_instance) != kIpcOk) return 6;
  if (ipc_instance_bind(g_instance, kIpcTransportUnix, 0, path.c_str()) != kIpcOk ||
      ::pipe2(g_manager_watch, O_CLOEXEC) != 0) {
    ipc_instance_destroy(g_instance);
    g_instance = nullptr;
    return 6;
  }
  TheCheckState().interrupted = 0;
  TheCheckState().scanning = 0;
  ipc_set_connection_hooks(EnterScanningChild, ScanningChildReaped);
  ipc_set_connection_end_hook(LeaveScanningChild);
  if (server_local_serve(g_instance, kIpcServeForkPerConnection, &g_ops, LocalServerAfterFork, InitLocalServerChild) !=
      kIpcOk) {
    ipc_instance_destroy(g_instance);
    g_instance = nullptr;
    CloseWatch();
    ipc_unregister("server_local");
    return 6;
  }
  ::close(g_manager_watch[0]);
  g_manager_watch[0] = -1;
  return 0;
}

}  // namespace

// The server and its children are forks of this process: when it is short
// of room, so are they, whichever step of the start met it.
int StartLocalServer(const std::string& path, int* shortage) {
  const int rc = StartServer(path);
  *shortage = rc != 0 ? ShortOfRoom() : 0;
  return rc;
}

bool LocalServerAlive() { return g_instance != nullptr && ProcessGroupLives(g_instance->process_group); }

void StopLocalServer() {
  if (g_instance == nullptr || g_ops.stop == nullptr) return;
  const pid_t group = g_instance->process_group;
  g_ops.stop();
  g_ops.stop = nullptr;
  g_instance = nullptr;
  CloseWatch();
  WaitProcessGroupGone(group);
  ::unlink(TheManagerState().local_server_path.c_str());
  // Children killed with their group were never reaped by their parent.
  zumio::RemoveStaleTempFolders();
}

namespace {

struct CacheAnswer {
  bool known_clean = false;
  bool had_record = false;
};

// Asks the checked-objects cache about the bytes of the checked file (when a
// database is configured and the file is a regular one).
CacheAnswer AskCache(NewZumAvEngine& engine, const CheckedFile& file, const std::string& path, uint32_t flags) {
  CacheAnswer answer;
  if (engine.database_file.empty() || !file.regular()) return answer;
  CheckState& check = TheCheckState();
  try {
    const Skant::BasesIdentity& bases = engine.bases_identity();
    if (!check.cache) check.cache = MakeCheckedObjectsCache(engine.database_file, flags, bases, engine.trust_days);
    check.cache->SetCheck(flags, bases);
    const auto found = check.cache->Lookup(file.fd(), path, engine.hide_names);
    answer.had_record = found != CheckedObjectsCache::Answer::kNotKnown;
    answer.known_clean = found == CheckedObjectsCache::Answer::kKnownClean;
  } catch (...) {
    // A failing lookup only means the file is scanned.
  }
  return answer;
}

// A clean result is remembered only for a scan that ran to its end over the
// very bytes the lookup fingerprinted: uninterrupted and within its time-out
// (a cancelled, stopped or timed-out scan returns the clean status of what
// it got through), without any bit in its status (an error or "not
// completely checked" included), without a shortage or an I/O error met on
// the way (`failure`) and without any name, of a file that did not change
// meanwhile. Something found forgets the file. Each change is
// written to the database file at once: the engine processes end with the
// daemon without a save of their own, and the cache must outlive a stop.
void TellCache(const CheckedFile& file, const CacheAnswer& answer, uint32_t status, int failure,
               const ZumScanResult& result) {
  CheckState& check = TheCheckState();
  if (!check.cache || !check.cache->Fingerprinted() || answer.known_clean) return;
  try {
    if (status != 0 || failure != 0) {
      if (answer.had_record) {
        check.cache->Remove();
        check.cache->Save();
      }
      return;
    }
    const bool named =
        !result.detected.empty() || !result.cured.empty() || !result.warnings.empty() || !result.suspicions.empty();
    if (check.interrupted == 0 && check.timed_out == 0 && !named && file.Unchanged()) {
      check.cache->Update();
      check.cache->Save();
    }
  } catch (...) {
    // The cache never fails a check.
  }
}

}  // namespace

void OnLocalServerCheckFile(const CheckFileRequest& request, CheckFileReply* reply) {
  CheckState& check = TheCheckState();
  NewZumAvEngine* engine = TheManagerState().engine.get();
  *reply = CheckFileReply{};
  check.scanning = 0;
  uint32_t flags = MapCheckFlags(static_cast<uint32_t>(request.flags));
  if (ReplyInterrupted(reply)) return;
  check.reply = reply;
  check.path = request.path;
  if (engine == nullptr) {
    reply->code = kZumError;
    return;
  }
  if (const int shortage = ShortOfRoom(); shortage != 0) {
    check.reply = nullptr;
    ReplySystemFailure(shortage, reply);
    return;
  }
  // What was noted before this check (by the bases' load, by an earlier
  // check's cleanup) is none of its business.
  zumio::TakeSystemFailure();
  engine->object_protected = engine->object_corrupted = false;
  struct sigaction previous {};
  const bool timed = request.timeout_seconds > 0;
  check.timed_out = 0;
  if (timed) {
    Install(SIGALRM, OnLocalServerSignal, &previous);
    ::alarm(static_cast<unsigned>(request.timeout_seconds));
  }
  if ((flags & zumcheck::kCure) != 0) flags = (flags | zumcheck::kCureEngine) & ~zumcheck::kReportOnly;
  // One open for the whole check: the cache's fingerprint and the scan read
  // the same file, however the path is renamed meanwhile.
  const CheckedFile file(request.path, (flags & zumcheck::kCure) != 0);
  if (file.fd() < 0) zumio::NoteSystemFailure(errno);
  const CacheAnswer cached = AskCache(*engine, file, request.path, flags);
  // A time-out or cancellation during the lookup (its fingerprint reads the
  // whole file) ends the check as it would end a scan.
  if (check.interrupted != 0) {
    EndTimeOut(timed, previous);
    check.reply = nullptr;
    ReplyInterrupted(reply);
    return;
  }
  ZumScanResult result;
  uint32_t status = 0;
  try {
    if (!cached.known_clean) {
      check.scanning = 1;
      engine->scan_flags = flags;
      // A path that did not open, or names no regular file, is refused by
      // the engine as it always was: an engine failure, never clean.
      status = engine->ScanOpenFile(request.path.c_str(), file.fd(), flags, &result);
      check.scanning = 0;
      // A member the engine could not look into, or found damaged, counts
      // whatever else the file holds: the one order decides what stands.
      if (engine->object_corrupted) status |= zumstatus::kCorrupted;
      if (engine->object_protected) status |= zumstatus::kProtected;
    }
  } catch (...) {
    check.scanning = 0;
    EndTimeOut(timed, previous);
    check.reply = nullptr;
    if (IsOutOfMemory(std::current_exception())) zumio::NoteSystemFailure(ENOMEM);
    const int failure = zumio::TakeSystemFailure();
    // A cancelled scan may end in an engine error; it still reads as cut
    // short, never as a result.
    if (ReplyInterrupted(reply)) return;
    if (reply->code == kZumCureFailedOrCopied) {
      FillNames(result, reply);
    } else {
      reply->code = kZumError;
    }
    ReplySystemFailure(failure, reply);
    return;
  }
  EndTimeOut(timed, previous);
  const int failure = zumio::TakeSystemFailure();
  TellCache(file, cached, status, failure, result);
  check.reply = nullptr;
  if (ReplyInterrupted(reply)) return;
  reply->code = ResultOfStatus(status, reply->code);
  FillNames(result, reply);
  ReplySystemFailure(failure, reply);
}
