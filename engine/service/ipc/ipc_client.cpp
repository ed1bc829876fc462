// The client side of the IPC library: client sets, connections taken and
// given back, and the replies of asynchronous requests.
#include <poll.h>
#include <time.h>

#include <chrono>

#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_pending.h"
#include "engine/service/ipc/ipc_registry.h"

namespace {

constexpr int kMaxFailures = 4;
constexpr time_t kIdleSeconds = 10;

// An idle connection the server has closed (its process ended after its
// last reply) or written to unasked: no call can be made on it.
bool PeerGone(const IpcEndpoint* endpoint) {
  // A new endpoint has no connection yet, so there is nothing to test; the caller connects it
  // instead.
  if (endpoint->state == kIpcStateNew || endpoint->read_fd < 0) return false;
  pollfd ready{endpoint->read_fd, POLLIN, 0};
  // The zero time-out makes this a look, not a wait. poll reports a hang-up or an error even
  // though only POLLIN is asked for, so a closed peer counts too.
  return ::poll(&ready, 1, 0) == 1;
}

// A connection of one instance for one call (under the instance's lock).
int InstanceConnection(IpcInstance* instance, IpcEndpoint** out) {
  // Two passes: the first reuses an idle connection from any group, the second opens one where the
  // pool has room. Either way the record is marked busy under this lock, so no two callers get the
  // same endpoint.
  IpcScopedLock lock(instance->mutex);
  for (IpcGroup& group : instance->groups) {
    for (auto it = group.connections.begin(); it != group.connections.end();) {
      if (it->busy) {
        ++it;
        continue;
      }
      // A dead record is removed and the count lowered, which gives the second pass room for a
      // replacement: with a pool of 2 and one of two connections closed, count drops to 1 and a
      // new one may be opened.
      if (PeerGone(it->endpoint) ||
          (it->endpoint->state == kIpcStateNew && group.ops->connect(it->endpoint) != kIpcOk)) {
        group.ops->free(it->endpoint);
        it = group.connections.erase(it);
        --group.count;
        continue;
      }
      it->busy = true;
      it->last_use = ::time(nullptr);
      *out = it->endpoint;
      return kIpcOk;
    }
  }
  for (IpcGroup& group : instance->groups) {
    // Groups without accept got all their endpoints when they were bound, so none is opened for
    // them here.
    if (group.ops->accept == nullptr) continue;
    if (group.pool_size != 0 && group.count >= group.pool_size) continue;
    IpcEndpoint* endpoint = nullptr;
    if (int rc = group.ops->open(group.address, &endpoint); rc != kIpcOk) return rc;
    if (int rc = group.ops->connect(endpoint); rc != kIpcOk) {
      // The endpoint is not in the list yet, so nothing else would free it.
      group.ops->free(endpoint);
      return rc;
    }
    group.connections.push_front({::time(nullptr), true, endpoint});
    ++group.count;
    *out = endpoint;
    return kIpcOk;
  }
  // No failure, only no room: the acquisition waits on this result instead of counting it against
  // the instance.
  return kIpcBusy;
}

// The group and record of an endpoint, under the instance's lock.
bool FindConnection(IpcInstance* instance, IpcEndpoint* endpoint, IpcGroup** group,
                    std::list<IpcConnection>::iterator* record) {
  for (IpcGroup& g : instance->groups) {
    for (auto it = g.connections.begin(); it != g.connections.end(); ++it) {
      if (it->endpoint != endpoint) continue;
      *group = &g;
      *record = it;
      return true;
    }
  }
  return false;
}

}  // namespace

int ipc_client_init(IpcClientSet* set) {
  set->instances.clear();
  return kIpcOk;
}

int ipc_client_add_instance(IpcClientSet* set, const char* name, IpcInstance* instance) {
  IpcSignalBlock block;
  IpcScopedLock set_lock(set->mutex);
  IpcScopedLock lock(instance->mutex);
  // The set destroys its instances, so one that belonged to two sets would be destroyed twice.
  if (instance->in_client_set) return kIpcAlreadyRegistered;
  instance->interface_id = rpc_method_id(name);
  instance->in_client_set = true;
  set->instances.push_back(instance);
  return kIpcOk;
}

int ipc_client_destroy(IpcClientSet* set) {
  IpcSignalBlock block;
  IpcScopedLock lock(set->mutex);
  // The set owns what was added to it: pointers to its instances or their endpoints are invalid
  // after this.
  for (IpcInstance* instance : set->instances) ipc_instance_destroy(instance);
  set->instances.clear();
  return kIpcOk;
}

int ipc_acquire_connection(IpcClientSet* set, IpcEndpoint** out, bool no_retry) {
  int failures = 0;
  for (;;) {
    std::unique_lock<std::recursive_mutex> lock(set->mutex, std::defer_lock);
    // A forked server goes without the set's lock, which is why the waits below ask owns_lock
    // first.
    if (!ipc_is_forked_server()) lock.lock();
    if (set->instances.empty()) return kIpcSetEmpty;
    bool all_busy = true;
    for (auto it = set->instances.begin(); it != set->instances.end();) {
      const int rc = InstanceConnection(*it, out);
      if (rc == kIpcOk) return kIpcOk;
      // With no_retry the first instance's result is final, whether busy or failed; the instances
      // after it are not tried.
      if (no_retry) return rc;
      if (rc == kIpcBusy) {
        ++it;
        continue;
      }
      all_busy = false;
      // The count covers the whole call, not one instance. Failures 1 to 3 leave the scan and
      // start it again after a short pause; from the 4th on, the instance that failed is destroyed
      // and the scan goes on with the next.
      if (++failures < kMaxFailures) break;
      // An instance that keeps failing leaves the set for good.
      IpcSignalBlock block;
      ipc_instance_destroy(*it);
      it = set->instances.erase(it);
    }
    if (set->instances.empty()) return kIpcSetEmpty;
    if (all_busy) {
      // Every connection is busy and every pool full: wait for a release,
      // without holding the set's lock (a release needs it).
      if (lock.owns_lock()) {
        // The wait gives up one level of the recursive lock, so a caller must not already hold the
        // set's lock, or no other thread could release a connection. The 50 ms limit repeats the
        // scan even when nobody signals.
        set->released.wait_for(lock, std::chrono::milliseconds(50));
      } else {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
      continue;
    }
    // Other threads can use the set during the pause.
    if (lock.owns_lock()) lock.unlock();
    const timespec pause{0, 10000};
    ::nanosleep(&pause, nullptr);
  }
}

namespace {

// Runs `change` on the record of an endpoint, under the set's and its
// instance's locks, and wakes the acquisitions waiting for a connection.
template <typename Change>
void ChangeConnection(IpcClientSet* set, IpcEndpoint* endpoint, Change change) {
  IpcSignalBlock block;
  IpcScopedLock set_lock(set->mutex);
  for (IpcInstance* instance : set->instances) {
    IpcScopedLock lock(instance->mutex);
    IpcGroup* group = nullptr;
    std::list<IpcConnection>::iterator record;
    // An endpoint that no instance of the set knows changes nothing and is not reported as an
    // error.
    if (!FindConnection(instance, endpoint, &group, &record)) continue;
    change(*group, record);
    break;
  }
  set->released.notify_all();
}

}  // namespace

int ipc_release_connection(IpcClientSet* set, IpcEndpoint* endpoint) {
  ChangeConnection(set, endpoint, [](IpcGroup&, std::list<IpcConnection>::iterator record) {
    // The connection stays open for the next call; last_use starts its idle time, which ipc_poll
    // measures.
    record->busy = false;
    record->last_use = ::time(nullptr);
  });
  return kIpcOk;
}

int ipc_drop_connection(IpcClientSet* set, IpcEndpoint* endpoint) {
  ChangeConnection(set, endpoint, [endpoint](IpcGroup& group, std::list<IpcConnection>::iterator record) {
    group.connections.erase(record);
    --group.count;
    // Requests are forgotten while the endpoint still exists, so that none is left pointing at
    // freed memory.
    ipc_forget_requests(endpoint);
    group.ops->free(endpoint);
  });
  return kIpcOk;
}

void ipc_client_fds(IpcClientSet* set, std::list<int>& out) {
  IpcScopedLock set_lock(set->mutex);
  for (IpcInstance* instance : set->instances) {
    IpcScopedLock lock(instance->mutex);
    for (const IpcGroup& group : instance->groups) {
      for (const IpcConnection& c : group.connections) {
        if (c.endpoint->read_fd >= 0) out.push_back(c.endpoint->read_fd);
      }
    }
  }
}

namespace {

struct ReplyContext {
  IpcClientSet* set;
  IpcInstance* instance;
};

// Runs from ipc_loop_run when a busy connection has something to read. It pairs the reply with its
// stored request, hands both to the interface's handler, then gives the connection back or drops
// it.
void OnReply(IpcLoop*, IpcEndpoint* connection, void* argument) {
  auto* context = static_cast<ReplyContext*>(argument);
  std::unique_ptr<RpcBuffer> request;
  uint32_t method_id = 0;
  uint32_t interface_id = 0;
  // Without a stored request the incoming bytes cannot be matched to a call, so the connection is
  // of no further use.
  if (ipc_take_request(connection, &request, &method_id, &interface_id) != kIpcOk) {
    ipc_drop_connection(context->set, connection);
    return;
  }
  RpcBuffer reply;
  // These go in as the expected ids, so a reply to another interface or method fails to read.
  uint32_t reply_interface = interface_id;
  uint32_t reply_method = method_id;
  const bool read =
      ipc_read_message(connection, &reply_interface, &reply_method, &reply, ipc_io_timeout_ms()) == kIpcOk;
  if (IpcReplyHandler handler = ipc_client_handler(interface_id); handler != nullptr) {
    // The handler gets a null reply when reading failed, so it can still finish the request. The
    // request is freed when this function returns, and the connection is released or dropped only
    // after the handler.
    handler(connection, method_id, request.get(), read ? &reply : nullptr);
  }
  if (read) {
    ipc_release_connection(context->set, connection);
  } else {
    ipc_drop_connection(context->set, connection);
  }
}

}  // namespace

int ipc_poll(IpcClientSet* set) {
  IpcScopedLock set_lock(set->mutex);
  const time_t now = ::time(nullptr);
  // Watches keep pointers to these entries; a list leaves them in place as more are added, where a
  // vector could move them.
  std::list<ReplyContext> contexts;
  IpcLoop loop;
  bool any = false;
  for (IpcInstance* instance : set->instances) {
    IpcScopedLock lock(instance->mutex);
    contexts.push_back({set, instance});
    for (IpcGroup& group : instance->groups) {
      // Idle connections beyond the first are closed after a while.
      if (group.transport >= kIpcTransportUnix) {
        // The size is tested again after each removal: of three connections idle for 11 seconds,
        // two are closed and the last stays.
        for (auto it = group.connections.begin(); it != group.connections.end() && group.connections.size() > 1;) {
          if (!it->busy && now - it->last_use > kIdleSeconds) {
            group.ops->free(it->endpoint);
            it = group.connections.erase(it);
            --group.count;
          } else {
            ++it;
          }
        }
      }
      for (auto it = group.connections.begin(); it != group.connections.end();) {
        if (it->endpoint->state == kIpcStateNew && group.ops->connect(it->endpoint) != kIpcOk) {
          group.ops->free(it->endpoint);
          it = group.connections.erase(it);
          --group.count;
          continue;
        }
        any = true;
        // Only a busy connection can have a reply due; idle ones are left to the check in
        // InstanceConnection.
        if (it->busy) ipc_loop_watch(&loop, it->endpoint, kIpcWatchRead, OnReply, &contexts.back());
        ++it;
      }
    }
  }
  // Handlers run here with the set's lock still held. It is recursive, so OnReply can release or
  // drop a connection from this thread. The zero time-out handles what is ready and does not wait.
  if (any) ipc_loop_run(&loop, 0);
  return ipc_pending_count();
}
