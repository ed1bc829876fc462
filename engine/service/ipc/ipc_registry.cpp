// The IPC library's registry of transports and interfaces, the forked-server
// flag and its watches, and the stop and cancel signals.
#include "engine/service/ipc/ipc_registry.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <vector>

#include "engine/service/ipc/ipc_pending.h"
#include "engine/service/ipc/ipc_transports.h"

namespace {

// Holds the process-wide tables that the rest of the library looks things up in: transport
// operations by number, and dispatchers and reply handlers by an id computed from the interface
// name. ipc_init fills in the built-in transports and must run before lookups can succeed. Changes
// to transports and registrations run with the stop and cancel signals blocked and the registry
// mutex held. Once the process is marked as a forked server, the lock classes here do nothing.
struct TransportEntry {
  int id;
  IpcTransportOps ops;
};

struct Registration {
  bool server;
  uint32_t id;
  IpcDispatcher dispatcher;
  IpcReplyHandler reply;
};

struct ProcessWatch {
  int fd;
  IpcProcessWatchHandler handler;
};

struct Registry {
  std::recursive_mutex mutex;
  std::list<TransportEntry> transports;
  std::list<Registration> registrations;
  std::vector<ProcessWatch> watches;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static user
  return *registry;
}

bool g_forked_server = false;
std::atomic<int> g_io_timeout_ms{30000};

sigset_t StopAndCancel() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, IpcStopSignal());
  sigaddset(&set, IpcCancelSignal());
  return set;
}

// The operations a transport cannot borrow from another. accept is not among them: the pipe
// transport has none, and the server then reads requests from the listening endpoint itself.
bool Required(const IpcTransportOps& ops) {
  return ops.open != nullptr && ops.connect != nullptr && ops.bind_listen != nullptr && ops.close != nullptr &&
         ops.free != nullptr;
}

}  // namespace

// The choice is stored in locked_, so the destructor matches the constructor even if the flag
// changes in between. A forked child must not wait on this mutex: a thread that held it in the
// parent does not exist in the child.
IpcRegistryLock::IpcRegistryLock() : locked_(!g_forked_server) {
  if (locked_) TheRegistry().mutex.lock();
}
IpcRegistryLock::~IpcRegistryLock() {
  if (locked_) TheRegistry().mutex.unlock();
}

IpcScopedLock::IpcScopedLock(std::recursive_mutex& mutex) : mutex_(g_forked_server ? nullptr : &mutex) {
  if (mutex_ != nullptr) mutex_->lock();
}
IpcScopedLock::~IpcScopedLock() {
  if (mutex_ != nullptr) mutex_->unlock();
}

IpcSignalBlock::IpcSignalBlock() {
  const sigset_t set = StopAndCancel();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}
// Restoring the saved mask, rather than unblocking, lets blocks nest: an inner one leaves the
// signals blocked for the outer one.
IpcSignalBlock::~IpcSignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int ipc_init() {
  Registry& registry = TheRegistry();
  {
    IpcRegistryLock lock;
    registry.transports.clear();
    registry.registrations.clear();
  }
  g_forked_server = false;
  ipc_reset_pending();
  // The default transport goes first, because the other two take their missing operations from the
  // entry before them.
  ipc_register_transport(kIpcTransportDefault, ipc_default_transport());
  ipc_register_transport(kIpcTransportPipe, ipc_pipe_transport());
  ipc_register_transport(kIpcTransportUnix, ipc_unix_transport());
  return kIpcOk;
}

int ipc_register_transport(int id, const IpcTransportOps& ops) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  Registry& registry = TheRegistry();
  for (const TransportEntry& entry : registry.transports) {
    if (entry.id == id) return kIpcTransportExists;
  }
  IpcTransportOps filled = ops;
  if (id != kIpcTransportDefault) {
    if (!Required(ops) || registry.transports.empty()) return kIpcTransportIncomplete;
    // The pipe table has no read, so it gets the default one; the Unix table then gets the same
    // function from the filled pipe entry. A null accept is not filled and stays null.
    const IpcTransportOps& before = registry.transports.back().ops;
    if (filled.create_address == nullptr) filled.create_address = before.create_address;
    if (filled.free_address == nullptr) filled.free_address = before.free_address;
    if (filled.read == nullptr) filled.read = before.read;
    if (filled.write == nullptr) filled.write = before.write;
    if (filled.set_blocking == nullptr) filled.set_blocking = before.set_blocking;
  }
  registry.transports.push_back({id, filled});
  return kIpcOk;
}

const IpcTransportOps* ipc_transport(int id) {
  IpcRegistryLock lock;
  for (const TransportEntry& entry : TheRegistry().transports) {
    // The pointer stays valid while other transports are added, since list nodes do not move;
    // ipc_init clears the list and ends its life.
    if (entry.id == id) return &entry.ops;
  }
  return nullptr;
}

int ipc_register_server(const char* name, IpcDispatcher dispatcher) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  const uint32_t id = rpc_method_id(name);
  auto& registrations = TheRegistry().registrations;
  for (const Registration& r : registrations) {
    // Only server entries count as duplicates, so one name can have both a server and a client
    // registration.
    if (r.server && r.id == id) return kIpcAlreadyRegistered;
  }
  registrations.push_back({true, id, dispatcher, nullptr});
  return kIpcOk;
}

int ipc_register_client(const char* name, IpcReplyHandler handler) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  const uint32_t id = rpc_method_id(name);
  for (Registration& r : TheRegistry().registrations) {
    if (r.server || r.id != id) continue;
    // A client may register first without a handler and supply it later. After null then h,
    // another h or null returns kIpcOk, but a different handler gives kIpcAlreadyRegistered and h
    // stays.
    if (r.reply == nullptr) {
      r.reply = handler;
      return kIpcOk;
    }
    return handler != nullptr && handler != r.reply ? kIpcAlreadyRegistered : kIpcOk;
  }
  TheRegistry().registrations.push_back({false, id, nullptr, handler});
  return kIpcOk;
}

int ipc_unregister(const char* name) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  const uint32_t id = rpc_method_id(name);
  // Drops the server and the client entry of the name alike; an unknown name still returns kIpcOk.
  TheRegistry().registrations.remove_if([id](const Registration& r) { return r.id == id; });
  return kIpcOk;
}

IpcDispatcher ipc_server_dispatcher(uint32_t interface_id) {
  IpcRegistryLock lock;
  for (const Registration& r : TheRegistry().registrations) {
    if (r.server && r.id == interface_id) return r.dispatcher;
  }
  return nullptr;
}

IpcReplyHandler ipc_client_handler(uint32_t interface_id) {
  IpcRegistryLock lock;
  for (const Registration& r : TheRegistry().registrations) {
    // Null means either no client registration or one made without a handler.
    if (!r.server && r.id == interface_id) return r.reply;
  }
  return nullptr;
}

int ipc_block_signals(int flag) {
  const sigset_t set = StopAndCancel();
  // Unlike IpcSignalBlock this saves no earlier mask, so a nonzero flag unblocks the signals even
  // inside such a scope.
  pthread_sigmask(flag == 0 ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  return kIpcOk;
}

bool ipc_is_forked_server() { return g_forked_server; }
void ipc_set_forked_server() { g_forked_server = true; }

void ipc_add_process_watch(int fd, IpcProcessWatchHandler handler) {
  IpcRegistryLock lock;
  TheRegistry().watches.push_back({fd, handler});
}
void ipc_clear_process_watches() {
  IpcRegistryLock lock;
  TheRegistry().watches.clear();
}
size_t ipc_process_watch_count() { return TheRegistry().watches.size(); }
int ipc_process_watch_fd(size_t index) { return TheRegistry().watches[index].fd; }
void ipc_fire_process_watch(size_t index) {
  // Works on a copy, so the handler may add or clear watches without invalidating what is being
  // run. The index must be below the current count, as the vector does not check it.
  const ProcessWatch watch = TheRegistry().watches[index];
  watch.handler(watch.fd);
}

namespace {
// Null means no hook is set; the serving code tests for that before it calls one.
IpcConnectionChildHook g_child_hook = nullptr;
IpcChildReapedHook g_reaped_hook = nullptr;
IpcConnectionChildHook g_end_hook = nullptr;
}  // namespace

void ipc_set_connection_end_hook(IpcConnectionChildHook end) { g_end_hook = end; }
IpcConnectionChildHook ipc_connection_end_hook() { return g_end_hook; }

void ipc_set_connection_hooks(IpcConnectionChildHook child, IpcChildReapedHook reaped) {
  g_child_hook = child;
  g_reaped_hook = reaped;
}
IpcConnectionChildHook ipc_connection_child_hook() { return g_child_hook; }
IpcChildReapedHook ipc_child_reaped_hook() { return g_reaped_hook; }

int ipc_io_timeout_ms() { return g_io_timeout_ms.load(); }
void ipc_set_io_timeout_ms(int milliseconds) { g_io_timeout_ms.store(milliseconds); }
