// Instances (sets of bound endpoints with connection pools), serving them
// in a forked process or in the caller, and client sets with retry.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>

#include "engine/service/ipc/ipc_loop.h"
#include "engine/service/ipc/ipc_types.h"

struct IpcConnection {
  time_t last_use = 0;
  bool busy = false;
  IpcEndpoint* endpoint = nullptr;
};

struct IpcGroup {
  int transport = 0;
  int pool_size = 0;  // 0: no limit
  int count = 0;
  void* address = nullptr;
  const IpcTransportOps* ops = nullptr;
  std::list<IpcConnection> connections;
};

struct IpcInstance {
  int mode = kIpcServeOneProcess;
  pid_t process_group = 0;
  uint32_t interface_id = 0;
  bool served = false;
  bool in_client_set = false;
  std::list<IpcGroup> groups;
  std::unique_ptr<IpcLoop> loop;
  std::recursive_mutex mutex;
};

struct IpcClientSet {
  std::list<IpcInstance*> instances;
  std::recursive_mutex mutex;
  // Signalled on every release, for acquisitions waiting for a connection.
  std::condition_variable_any released;
};

// Called in the forked server right after the fork (before it listens), and
// once it listens (before it reports its status).
using IpcChildFunction = void (*)();
// Runs in the forked server right after the fork, with the write end of the
// status pipe that it must keep open.
using IpcAfterFork = void (*)(int status_fd);

int ipc_instance_create(IpcInstance** out);
int ipc_instance_bind(IpcInstance* instance, int transport, int pool_size, const char* address);
int ipc_instance_destroy(IpcInstance* instance);
// Destroys every instance except `keep` (in a forked server).
void ipc_destroy_other_instances(IpcInstance* keep);
// The descriptors of every endpoint of the instance, for a forked server
// that closes what it does not use.
void ipc_instance_descriptors(IpcInstance* instance, std::list<int>& out);

// after_fork runs first in the forked process (modes 0 and 1); child_init
// once it listens. Returns 0 when the server listens, else 14 or the
// status the forked process reported.
int ipc_serve(IpcInstance* instance, const char* name, int mode, IpcAfterFork after_fork, IpcChildFunction child_init);
int ipc_run_once(IpcInstance* instance);
// Reads one request on a connection of a served instance (waiting up to
// first_wait_ms for it to start), acknowledges it and dispatches it.
int ipc_handle_request(IpcInstance* instance, IpcEndpoint* connection, int first_wait_ms);
int ipc_stop_server(IpcInstance* instance);

int ipc_client_init(IpcClientSet* set);
int ipc_client_add_instance(IpcClientSet* set, const char* name, IpcInstance* instance);
int ipc_client_destroy(IpcClientSet* set);
int ipc_acquire_connection(IpcClientSet* set, IpcEndpoint** out, bool no_retry);
int ipc_release_connection(IpcClientSet* set, IpcEndpoint* endpoint);
int ipc_drop_connection(IpcClientSet* set, IpcEndpoint* endpoint);
// The read descriptors of every connection of the set.
void ipc_client_fds(IpcClientSet* set, std::list<int>& out);
// Dispatches the replies that are ready; the number of requests left.
int ipc_poll(IpcClientSet* set);
