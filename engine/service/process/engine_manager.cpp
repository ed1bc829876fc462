// The engine manager process: its start with a private folder and socket,
// its "manager" calls, its stop and restart, and the reports it sends back.
#include "engine/service/engine_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/folder_walk.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/file/process_temp_folder.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/process/local_server.h"
#include "engine/service/process/manager_state.h"
#include "engine/service/process/privileges.h"
#include "engine/service/process/process_group.h"
#include "engine/service/rpc/manager_stubs.h"
#include "engine/service/zum_engine_error.h"

namespace {

// Daemon side.
std::string g_manager_path;
std::string g_private_folder;
IpcInstance* g_manager_instance = nullptr;
pid_t g_manager_group = 0;
ManagerServiceOps g_ops;
EngineProcessUser g_user;
int g_daemon_watch[2] = {-1, -1};
int g_report_fd = -1;
EngineNoticeSink g_notice_sink = nullptr;

constexpr char kBasesNotLoaded[] = "bases are not loaded";
constexpr char kNoSocketPath[] = "Cannot generate a file for localserver";
constexpr char kLocalServerFailed[] = "local server starting error";

void CloseFds(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Ends the manager in normal code: its local server first, then its socket.
[[noreturn]] void StopManagerProcess() {
  StopLocalServer();
  ipc_instance_destroy(g_manager_instance);
  ::unlink(g_manager_path.c_str());
  // The engine's temporary folder, when this process made it (not one the
  // starter made before the fork and goes on using); _exit runs no
  // destructor (nor any the daemon left in this copy of its memory).
  const std::string& temp = zumio::PrivateTempFolder();
  if (!temp.empty() && zumio::OwnsPrivateTempFolder()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }
  ::_exit(0);
}

void OnManagerSignal(int signal) {
  if (signal != IpcStopSignal()) return;  // the cancel signal means nothing here
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(TheManagerState().signal_pipe[1], &byte, 1);
}

void OnStopRequested(int) { StopManagerProcess(); }

void ManagerAfterFork(int status_fd) {
  ManagerState& state = TheManagerState();
  ::close(g_daemon_watch[1]);
  g_daemon_watch[1] = -1;
  state.daemon_watch_fd = g_daemon_watch[0];
  // The scan server hands its socket to a child and ends; its orphans come
  // back to the manager, which reaps them at once, so a stopped group is
  // gone for good rather than left as zombies for an init that may not reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Reports go where the daemon reads them, for this process and those
  // it starts.
  if (g_report_fd >= 0 && ::dup2(g_report_fd, STDERR_FILENO) == STDERR_FILENO) ::close(g_report_fd);
  g_report_fd = -1;
  std::list<int> endpoints;
  ipc_instance_descriptors(g_manager_instance, endpoints);
  const int listening = endpoints.empty() ? -1 : endpoints.front();
  CloseInheritedDescriptors({status_fd, g_daemon_watch[0], listening});
  if (!DropPrivileges(g_user)) {
    std::fputs("engine manager: cannot drop privileges\n", stderr);
    ::_exit(0);
  }
  ipc_clear_process_watches();
  ipc_add_process_watch(g_daemon_watch[0], OnStopRequested);
  // Temporary folders of engine processes of an earlier run that ended
  // without cleaning up go now; then this run's folder, shared by the scan
  // server and its children, is made under the engine's own user.
  zumio::RemoveStaleTempFolders();
  zumio::PrivateTempFolder();
}

void ManagerChildInit() {
  int* pipe = TheManagerState().signal_pipe;
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) ipc_add_process_watch(pipe[0], OnStopRequested);
  struct sigaction action {};
  action.sa_handler = OnManagerSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(IpcStopSignal(), &action, nullptr);
  ::sigaction(IpcCancelSignal(), &action, nullptr);
}

void OnManagerInit(const std::string& cure_folder, const std::string& database_file, int16_t trust_days,
                   int16_t hide_names, int16_t* result) {
  *result = 0;
  ManagerState& state = TheManagerState();
  if (state.engine_created) return;
  state.engine_created = true;
  state.engine = std::make_unique<NewZumAvEngine>();
  state.engine->cure_folder = cure_folder;
  state.engine->database_file = database_file;
  state.engine->hide_names = hide_names != 0;
  state.engine->trust_days = trust_days;
}

void OnManagerFinit(int16_t* result) {
  *result = 0;
  TheManagerState().engine.reset();
  StopManagerProcess();
}

// The identity of a set in hexadecimal, as the daemon logs it.
std::string IdentityText(const Skant::BasesIdentity& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : identity) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

void OnManagerLoadBases(const std::string& folder, int16_t, int16_t, int16_t, ManagerBasesReply* reply) {
  ManagerState& state = TheManagerState();
  state.bases_loaded = false;
  if (state.local_server_started) {
    StopLocalServer();
    state.local_server_started = false;
  }
  state.bases_folder = folder;
  if (!state.engine) {
    reply->code = 4;
    reply->text = GetEngineErrorText(0x80000009);
    return;
  }
  try {
    state.engine->LoadSet(folder.c_str());
  } catch (const ZumAVerror& error) {
    reply->code = 4;
    reply->text = GetEngineErrorText(error.code());
    return;
  } catch (...) {
    reply->code = 4;
    reply->text = GetEngineErrorText(0x80000000);
    return;
  }
  const ZumBasesInfo& info = state.engine->GetBasesInfo();
  reply->name = info.name;
  reply->names_count = static_cast<int32_t>(info.names_count);
  reply->records_count = static_cast<int32_t>(info.records_count);
  reply->year = static_cast<int16_t>(info.year);
  reply->day = static_cast<int16_t>(info.day);
  reply->month = static_cast<int16_t>(info.month);
  reply->identity = IdentityText(state.engine->bases_identity());
  state.bases_loaded = true;
}

void OnManagerGetLocalServer(ManagerLocalServerReply* reply) {
  ManagerState& state = TheManagerState();
  if (!state.bases_loaded) {
    reply->code = 4;
    reply->text = kBasesNotLoaded;
    return;
  }
  // A scan server that is gone (killed, crashed) is started again on a new
  // path rather than handed out dead.
  if (state.local_server_started && !LocalServerAlive()) {
    std::fputs("the scan server process was gone (killed or crashed): a new one is started\n", stderr);
    StopLocalServer();
    state.local_server_started = false;
  }
  if (!state.local_server_started) {
    char path[4096];
    if (!MakeTempSocketPath(path, sizeof(path))) {
      reply->code = 3;
      reply->text = kNoSocketPath;
      return;
    }
    if (int rc = StartLocalServer(path, &reply->system_error); rc != 0) {
      reply->code = rc;
      reply->text = kLocalServerFailed;
      return;
    }
    state.local_server_started = true;
  }
  reply->path = state.local_server_path;
}

constexpr char kSocketFolderPrefix[] = "zumengine.";

// The private folder of the engine sockets: one per daemon run, mode 0700.
bool MakePrivateFolder() {
  if (!g_private_folder.empty()) return true;
  // Named after this process, so that the next run can sweep what a run
  // killed with SIGKILL left behind; the folder belongs to the engine's user
  // once handed over.
  zumio::RemoveStaleFoldersNamed(kSocketFolderPrefix, zumio::ChooseTempBase(), {::geteuid(), g_user.uid});
  std::string pattern =
      std::string(zumio::ChooseTempBase()) + "/" + kSocketFolderPrefix + std::to_string(::getpid()) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  // The engine processes make their sockets here under their own user.
  if (g_user.uid != ::geteuid() && ::chown(pattern.c_str(), g_user.uid, g_user.gid) != 0) {
    ::rmdir(pattern.c_str());
    return false;
  }
  g_private_folder = pattern;
  return true;
}

void RemovePrivateFolder() {
  if (g_private_folder.empty()) return;
  if (const UniqueFd folder = OpenFolderAt(AT_FDCWD, g_private_folder.c_str()); folder.ok()) {
    ForEachEntry(folder.get(), [&](const char* name) {
      ::unlinkat(folder.get(), name, 0);
      return true;
    });
  }
  ::rmdir(g_private_folder.c_str());
  g_private_folder.clear();
}

void FailStart() {
  if (g_manager_instance != nullptr) ipc_instance_destroy(g_manager_instance);
  g_manager_instance = nullptr;
  ipc_unregister("manager");
  CloseFds(g_daemon_watch);
  g_manager_path.clear();
  RemovePrivateFolder();
  throw ZumEngineError(kZeManagerStart);
}

}  // namespace

ManagerState& TheManagerState() {
  static ManagerState state;
  return state;
}

bool MakeTempSocketPath(char* buffer, size_t size) {
  if (g_private_folder.empty() || buffer == nullptr) return false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int n = std::snprintf(buffer, size, "%s/vx%x%04x", g_private_folder.c_str(),
                                static_cast<unsigned>(::getpid()), static_cast<unsigned>(std::rand()));
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) {
      return false;
    }
    // The folder is ours alone; bind makes the name exclusively later.
    struct stat st;
    if (::lstat(buffer, &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

std::string GetManagerSocketPath() { return g_manager_path; }

void StartEngineManager() {
  EngineProcessUser user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  user.keep_root = user.uid == 0;
  StartEngineManager(user);
}

void StartEngineManager(const EngineProcessUser& user) {
  if (!g_manager_path.empty()) return;
  if (user.uid == 0 && !user.keep_root) throw ZumEngineError(kZeManagerStart);
  if (user.keep_root) std::fputs("engine processes keep root privileges\n", stderr);
  g_user = user;
  char path[4096];
  if (!MakePrivateFolder() || !MakeTempSocketPath(path, sizeof(path))) FailStart();
  g_manager_path = path;
  ManagerState& state = TheManagerState();
  state.local_server_path.clear();
  state.engine_created = state.bases_loaded = state.local_server_started = false;
  // Once per process: a manager started again must not take the registry
  // from under the facade's connections.
  static const bool ipc_ready = (ipc_init(), true);
  (void)ipc_ready;
  // The engine processes notice the daemon's end, however it ends, by the
  // hang-up of this pipe: only the daemon holds its write end.
  if (::pipe2(g_daemon_watch, O_CLOEXEC) != 0) FailStart();
  if (ipc_instance_create(&g_manager_instance) != kIpcOk) FailStart();
  if (ipc_instance_bind(g_manager_instance, kIpcTransportUnix, 0, path) != kIpcOk) FailStart();
  g_ops.Init = OnManagerInit;
  g_ops.Finit = OnManagerFinit;
  g_ops.LoadBases = OnManagerLoadBases;
  g_ops.GetLocalServer = OnManagerGetLocalServer;
  if (manager_serve(g_manager_instance, kIpcServeOneProcess, &g_ops, ManagerAfterFork, ManagerChildInit) != kIpcOk) {
    FailStart();
  }
  g_manager_group = g_manager_instance->process_group;
  ::close(g_daemon_watch[0]);
  g_daemon_watch[0] = -1;
}

void StopEngineManager() {
  if (g_manager_path.empty()) return;
  if (g_ops.stop != nullptr) g_ops.stop();
  g_ops.stop = nullptr;
  g_manager_instance = nullptr;
  WaitProcessGroupGone(g_manager_group);
  g_manager_group = 0;
  CloseFds(g_daemon_watch);
  ::unlink(g_manager_path.c_str());
  g_manager_path.clear();
  RemovePrivateFolder();
}

pid_t EngineManagerProcessGroup() { return g_manager_group; }

bool EngineManagerAlive() {
  if (g_manager_path.empty() || g_manager_group <= 0) return false;
  // A manager that is ending may still exist as a process for a moment
  // after its socket closed (the very moment its scan server learns it), or
  // still hold its socket while it exits: it must be neither ending nor
  // deaf to connections.
  if (!ProcessGroupLives(g_manager_group)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no verdict: do not throw a manager away
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", g_manager_path.c_str());
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return reached;
}

void SetEngineReportDescriptor(int fd) { g_report_fd = fd; }

void SetEngineNoticeSink(EngineNoticeSink sink) { g_notice_sink = sink; }

void EngineNotice(const std::string& text) {
  if (g_notice_sink != nullptr) return g_notice_sink(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

void RestartEngineManager() {
  const EngineProcessUser user = g_user;
  StopEngineManager();
  StartEngineManager(user);
}
