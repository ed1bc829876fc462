// The list of pending asynchronous requests, their replies and
// cancellations.
#include "engine/service/ipc/ipc_pending.h"

#include <signal.h>
#include <time.h>

#include <list>

#include "engine/service/ipc/ipc_registry.h"

namespace {

// Keeps asynchronous requests in posting order until they are taken or forgotten by connection.
// Posting returns an id that serves for cancelling, while a taker finds its request by connection
// alone. The list and the id counter are shared state, touched only under the registry lock.
struct Pending {
  std::unique_ptr<RpcBuffer> request;
  uint32_t interface_id;
  uint32_t method_id;
  IpcEndpoint* connection;
  time_t posted;
  int32_t id;
  pid_t server_pid;
};

std::list<Pending>& PendingList() {
  static auto* list = new std::list<Pending>;
  return *list;
}
int32_t g_counter = 0;

}  // namespace

void ipc_reset_pending() {
  IpcRegistryLock lock;
  PendingList().clear();
  g_counter = 0;
}

int32_t ipc_post_request(std::unique_ptr<RpcBuffer> request, uint32_t method_id, uint32_t interface_id,
                         IpcEndpoint* connection, pid_t server_pid) {
  // Signals are blocked before locking and, as destructors run in reverse, restored only after the
  // unlock.
  IpcSignalBlock block;
  IpcRegistryLock lock;
  const int32_t id = ++g_counter;
  PendingList().push_back({std::move(request), interface_id, method_id, connection, ::time(nullptr), id, server_pid});
  return id;
}

int ipc_cancel_request(int32_t request_id) {
  IpcRegistryLock lock;
  for (const Pending& p : PendingList()) {
    // The entry stays listed until it is taken or forgotten. A pid of 0 or below would make kill
    // address more than one process.
    if (p.id == request_id && p.server_pid > 0) ::kill(p.server_pid, IpcCancelSignal());
  }
  return kIpcOk;
}

// Requests 1 and 2 posted on one connection come out as 1, then 2. On kIpcNotFound the outputs
// stay untouched.
int ipc_take_request(IpcEndpoint* connection, std::unique_ptr<RpcBuffer>* request, uint32_t* method_id,
                     uint32_t* interface_id) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  auto& list = PendingList();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->connection != connection) continue;
    *request = std::move(it->request);
    *method_id = it->method_id;
    *interface_id = it->interface_id;
    list.erase(it);
    return kIpcOk;
  }
  return kIpcNotFound;
}

int ipc_forget_requests(IpcEndpoint* connection) {
  IpcSignalBlock block;
  IpcRegistryLock lock;
  PendingList().remove_if([connection](const Pending& p) { return p.connection == connection; });
  return kIpcOk;
}

int ipc_pending_count() {
  IpcRegistryLock lock;
  return static_cast<int>(PendingList().size());
}
