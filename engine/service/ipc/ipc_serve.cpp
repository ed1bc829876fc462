// The server side of the IPC library: serving an instance in the caller or
// in a forked process, with a child per connection and a reserve descriptor.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/shortage.h"
#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/ipc/rpc_buffer.h"

namespace {

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void ReportStatus(int fd, int32_t status) {
  const int32_t words[2] = {status, static_cast<int32_t>(::getpgrp())};
  WriteAll(fd, words, status == 0 ? sizeof(words) : sizeof(int32_t));
}

// Removes an endpoint from the instance; closes and frees it unless `keep`.
void RemoveEndpoint(IpcInstance* instance, IpcEndpoint* endpoint, bool keep) {
  for (IpcGroup& group : instance->groups) {
    for (auto it = group.connections.begin(); it != group.connections.end(); ++it) {
      if (it->endpoint != endpoint) continue;
      group.connections.erase(it);
      --group.count;
      if (!keep) group.ops->free(endpoint);
      return;
    }
  }
}

size_t EndpointCount(const IpcInstance* instance) {
  size_t count = 0;
  for (const IpcGroup& group : instance->groups) count += group.connections.size();
  return count;
}

const IpcTransportOps* OpsOf(const IpcEndpoint* endpoint) { return ipc_transport(endpoint->transport); }

}  // namespace

// A request for an interface without a server registration is read and
// dropped.
int ipc_handle_request(IpcInstance* instance, IpcEndpoint* connection, int first_wait_ms) {
  uint32_t interface_id = instance->interface_id;
  uint32_t method_id = 0;
  RpcBuffer request;
  if (int rc = ipc_read_request(connection, &interface_id, &method_id, &request, first_wait_ms); rc != kIpcOk) {
    return rc;
  }
  if (IpcDispatcher dispatcher = ipc_server_dispatcher(interface_id); dispatcher != nullptr) {
    dispatcher(connection, method_id, &request);
  }
  return kIpcOk;
}

namespace {

void OnRequest(IpcLoop* loop, IpcEndpoint* connection, void* argument) {
  auto* instance = static_cast<IpcInstance*>(argument);
  if (ipc_handle_request(instance, connection, ipc_io_timeout_ms()) != kIpcOk) {
    RemoveEndpoint(instance, connection, false);
    return;
  }
  ipc_loop_watch(loop, connection, kIpcWatchRead, OnRequest, instance);
}

void OnAcceptable(IpcLoop* loop, IpcEndpoint* listening, void* argument) {
  auto* instance = static_cast<IpcInstance*>(argument);
  const IpcTransportOps* ops = OpsOf(listening);
  if (ops != nullptr && ops->accept != nullptr) {
    IpcEndpoint* accepted = nullptr;
    if (ops->accept(listening, &accepted) == kIpcOk) {
      if (accepted != nullptr) {
        for (IpcGroup& group : instance->groups) {
          if (group.transport != listening->transport) continue;
          group.connections.push_back({::time(nullptr), true, accepted});
          ++group.count;
        }
        ipc_loop_watch(loop, accepted, kIpcWatchRead, OnRequest, instance);
      }
      ipc_loop_watch(loop, listening, kIpcWatchRead, OnAcceptable, instance);
      return;
    }
  } else if (ipc_handle_request(instance, listening, ipc_io_timeout_ms()) == kIpcOk) {
    ipc_loop_watch(loop, listening, kIpcWatchRead, OnAcceptable, instance);
    return;
  }
  RemoveEndpoint(instance, listening, false);
  if (EndpointCount(instance) == 0 && instance->mode != kIpcServeInProcess) ::_exit(0);
}

// A connection child: serves requests until one fails, then ends. The
// first request must come within the I/O time-out (a peer that connects and
// says nothing holds no process); later ones may wait as long as the client
// keeps its connection for reuse.
[[noreturn]] void ServeConnection(IpcInstance* instance, IpcEndpoint* connection) {
  for (int wait = ipc_io_timeout_ms();; wait = -1) {
    if (ipc_handle_request(instance, connection, wait) != kIpcOk) break;
  }
  OpsOf(connection)->free(connection);
  if (IpcConnectionChildHook end = ipc_connection_end_hook(); end != nullptr) end();
  ::_exit(0);
}

// Reaps the ended connection children; the hook cleans up after each.
void ReapChildren() {
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
    if (IpcChildReapedHook hook = ipc_child_reaped_hook(); hook != nullptr) hook(pid);
  }
}

// How often the accepting process reaps while no peer connects.
constexpr int kReapIntervalMs = 500;

// A descriptor kept in reserve, so that a peer still comes in when the
// process has no other left: its connection child then answers that it
// cannot check, where the peer would otherwise wait in the backlog.
int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The accepting process of a fork-per-connection server. Out of
// descriptors or memory it goes on (with the reserve, else after a pause);
// any other failure to accept ends it.
[[noreturn]] void AcceptForever(IpcInstance* instance, IpcEndpoint* listening) {
  const IpcTransportOps* ops = OpsOf(listening);
  // This process reaps its children itself, to clean up after each.
  ::signal(SIGCHLD, SIG_DFL);
  int reserve = OpenReserve();
  for (;;) {
    const bool ready = ipc_wait_fd(listening->read_fd, POLLIN, kReapIntervalMs);
    ReapChildren();
    if (!ready) {
      if (reserve < 0) reserve = OpenReserve();
      continue;
    }
    IpcEndpoint* accepted = nullptr;
    if (ops->accept(listening, &accepted) != kIpcOk) {
      if (!IsShortageError(errno)) ::_exit(0);
      if (reserve >= 0) {
        ::close(reserve);
        reserve = -1;
      } else {
        ::poll(nullptr, 0, kReapIntervalMs);
      }
      continue;
    }
    if (accepted == nullptr) continue;
    const pid_t child = ::fork();
    if (child == 0) {
      if (reserve >= 0) ::close(reserve);
      ::close(listening->read_fd);
      listening->read_fd = listening->write_fd = -1;
      if (IpcConnectionChildHook hook = ipc_connection_child_hook(); hook != nullptr) hook();
      ServeConnection(instance, accepted);
    }
    // The accepting process keeps no copy; a failed fork drops the peer.
    ops->free(accepted);
    if (reserve < 0) reserve = OpenReserve();
  }
}

void OnForkPerConnection(IpcLoop*, IpcEndpoint* listening, void* argument) {
  auto* instance = static_cast<IpcInstance*>(argument);
  const pid_t child = ::fork();
  if (child == 0) {
    RemoveEndpoint(instance, listening, true);
    AcceptForever(instance, listening);
  }
  if (child < 0) {
    // Try again on the next readiness; the peer waits in the backlog.
    ipc_loop_watch(instance->loop.get(), listening, kIpcWatchRead, OnForkPerConnection, instance);
    return;
  }
  RemoveEndpoint(instance, listening, false);
  if (EndpointCount(instance) == 0) ::_exit(0);
}

// Binds every endpoint of the instance (making one for a group without);
// in the forked server a failure ends the process.
int ListenAll(IpcInstance* instance) {
  for (IpcGroup& group : instance->groups) {
    if (group.connections.empty()) {
      IpcEndpoint* endpoint = nullptr;
      if (group.ops->open(group.address, &endpoint) != kIpcOk) return kIpcSystem;
      group.connections.push_back({::time(nullptr), false, endpoint});
      ++group.count;
    }
    for (IpcConnection& c : group.connections) {
      if (group.ops->bind_listen(c.endpoint) != kIpcOk) return kIpcSystem;
    }
  }
  return kIpcOk;
}

void WatchAll(IpcInstance* instance, IpcWatchHandler handler) {
  for (IpcGroup& group : instance->groups) {
    for (IpcConnection& c : group.connections)
      ipc_loop_watch(instance->loop.get(), c.endpoint, kIpcWatchRead, handler, instance);
  }
}

[[noreturn]] void RunForkedServer(IpcInstance* instance, int status_fd, IpcAfterFork after_fork,
                                  IpcChildFunction child_init) {
  ipc_set_forked_server();
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGSEGV, SIGALRM}) ::signal(sig, SIG_IGN);
  if (::setpgid(0, 0) != 0) {
    ReportStatus(status_fd, kIpcSystem);
    ::_exit(0);
  }
  ipc_destroy_other_instances(instance);
  if (after_fork != nullptr) after_fork(status_fd);
  if (ListenAll(instance) != kIpcOk) ::_exit(0);
  instance->loop = std::make_unique<IpcLoop>();
  WatchAll(instance, instance->mode == kIpcServeForkPerConnection ? OnForkPerConnection : OnAcceptable);
  if (child_init != nullptr) child_init();
  ipc_block_signals(1);
  ReportStatus(status_fd, kIpcOk);
  ::close(status_fd);
  for (;;) ipc_loop_run(instance->loop.get(), -1);
}

}  // namespace

int ipc_serve(IpcInstance* instance, const char* name, int mode, IpcAfterFork after_fork, IpcChildFunction child_init) {
  ipc_block_signals(0);
  instance->served = true;
  instance->mode = mode;
  instance->interface_id = rpc_method_id(name);
  if (mode == kIpcServeInProcess) {
    const int rc = ListenAll(instance);
    if (rc == kIpcOk && child_init != nullptr) child_init();
    ipc_block_signals(1);
    return rc;
  }
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    ipc_block_signals(1);
    return kIpcSystem;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    CloseFd(status_pipe[0]);
    CloseFd(status_pipe[1]);
    ipc_block_signals(1);
    return kIpcSystem;
  }
  if (child == 0) {
    ::close(status_pipe[0]);
    RunForkedServer(instance, status_pipe[1], after_fork, child_init);
  }
  ::close(status_pipe[1]);
  int32_t words[2] = {kIpcSystem, 0};
  int rc = kIpcSystem;
  if (ReadAll(status_pipe[0], &words[0], sizeof(int32_t))) {
    rc = words[0];
    if (rc == kIpcOk && !ReadAll(status_pipe[0], &words[1], sizeof(int32_t))) rc = kIpcSystem;
  }
  ::close(status_pipe[0]);
  if (rc == kIpcOk) instance->process_group = static_cast<pid_t>(words[1]);
  ipc_block_signals(1);
  return rc;
}

int ipc_run_once(IpcInstance* instance) {
  if (!instance->loop) {
    instance->loop = std::make_unique<IpcLoop>();
    WatchAll(instance, OnAcceptable);
  }
  return ipc_loop_run(instance->loop.get(), 0);
}

int ipc_stop_server(IpcInstance* instance) {
  if (instance == nullptr) return kIpcOk;
  if (instance->mode != kIpcServeInProcess && instance->process_group > 0) {
    ::kill(-instance->process_group, IpcStopSignal());
  }
  return ipc_instance_destroy(instance);
}
