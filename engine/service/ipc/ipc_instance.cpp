// IPC instances: made, bound to endpoints with their connection pools, and
// destroyed; all of them are listed, so that a server drops the others.
#include "engine/service/ipc/ipc_instance.h"

#include <new>

#include "engine/service/ipc/ipc_pending.h"
#include "engine/service/ipc/ipc_registry.h"

namespace {

std::list<IpcInstance*>& AllInstances() {
  // Never deleted, so the list stays usable while static objects are destroyed at exit.
  static auto* list = new std::list<IpcInstance*>;
  return *list;
}

void FreeGroup(IpcGroup& group) {
  for (IpcConnection& c : group.connections) {
    ipc_forget_requests(c.endpoint);
    group.ops->free(c.endpoint);
  }
  group.connections.clear();
  // The address goes after the endpoints opened from it; a transport may have no function to free
  // one.
  if (group.address != nullptr && group.ops->free_address != nullptr) group.ops->free_address(group.address);
  group.address = nullptr;
}

}  // namespace

int ipc_instance_create(IpcInstance** out) {
  auto* instance = new (std::nothrow) IpcInstance;
  if (instance == nullptr) return kIpcSystem;
  IpcSignalBlock block;
  IpcRegistryLock lock;
  AllInstances().push_back(instance);
  *out = instance;
  return kIpcOk;
}

int ipc_instance_bind(IpcInstance* instance, int transport, int pool_size, const char* address) {
  if (transport == kIpcTransportDefault) return kIpcBadTransport;
  const IpcTransportOps* ops = ipc_transport(transport);
  if (ops == nullptr) return kIpcBadTransport;
  IpcSignalBlock block;
  IpcScopedLock lock(instance->mutex);
  // An instance holds at most one group for each transport.
  for (const IpcGroup& group : instance->groups) {
    if (group.transport == transport) return kIpcAlreadyBound;
  }
  // Built apart and added only at the end, so a failed bind leaves the instance as it was.
  IpcGroup group;
  group.transport = transport;
  group.pool_size = pool_size;
  group.ops = ops;
  if (int rc = ops->create_address(address, &group.address); rc != kIpcOk) return rc;
  // A transport without accept has its endpoints from the start.
  if (ops->accept == nullptr) {
    // Here pool_size is the exact number of endpoints, and 0 gives none; with accept it only
    // limits what a client opens later.
    for (int i = 0; i < pool_size; ++i) {
      IpcEndpoint* endpoint = nullptr;
      if (int rc = ops->open(group.address, &endpoint); rc != kIpcOk) {
        // Frees the address and the endpoints opened so far: two of them if the third open fails.
        FreeGroup(group);
        return rc;
      }
      group.connections.push_back({::time(nullptr), false, endpoint});
      ++group.count;
    }
  }
  instance->groups.push_back(std::move(group));
  return kIpcOk;
}

int ipc_instance_destroy(IpcInstance* instance) {
  if (instance == nullptr) return kIpcOk;
  IpcSignalBlock block;
  {
    // The lock ends with this block because the mutex is part of the instance and must be unlocked
    // before the delete. No other thread may still use the instance by then.
    IpcScopedLock lock(instance->mutex);
    for (IpcGroup& group : instance->groups) FreeGroup(group);
    instance->groups.clear();
    if (instance->loop) ipc_loop_free(instance->loop.get());
  }
  {
    IpcRegistryLock lock;
    AllInstances().remove(instance);
  }
  delete instance;
  return kIpcOk;
}

void ipc_destroy_other_instances(IpcInstance* keep) {
  // Destroying an instance takes it out of the global list, so the loop below works on a copy
  // instead of the list being changed.
  std::list<IpcInstance*> others;
  {
    IpcRegistryLock lock;
    for (IpcInstance* instance : AllInstances()) {
      if (instance != keep) others.push_back(instance);
    }
  }
  for (IpcInstance* instance : others) ipc_instance_destroy(instance);
}

void ipc_instance_descriptors(IpcInstance* instance, std::list<int>& out) {
  IpcScopedLock lock(instance->mutex);
  for (const IpcGroup& group : instance->groups) {
    for (const IpcConnection& c : group.connections) {
      // A negative descriptor is one that is not open.
      if (c.endpoint->read_fd >= 0) out.push_back(c.endpoint->read_fd);
      if (c.endpoint->write_fd >= 0) out.push_back(c.endpoint->write_fd);
    }
  }
}
