// rpc_sync_call: one synchronous call on a connection of a client set.
#include "engine/service/rpc/rpc_call.h"

#include "engine/service/ipc/ipc_message.h"

namespace {
thread_local pid_t g_last_server = 0;
}

pid_t rpc_last_server_pid() { return g_last_server; }

// The same wait is handed to the acknowledgement and then again to the reply; it is not one budget
// for the two.
int rpc_sync_call(IpcClientSet& set, uint32_t interface_id, uint32_t method_id, const RpcBuffer& request,
                  RpcBuffer& reply, int reply_wait_ms) {
  IpcEndpoint* connection = nullptr;
  if (int rc = ipc_acquire_connection(&set, &connection, false); rc != kIpcOk) return rc;
  pid_t server = 0;
  int rc = ipc_call(connection, interface_id, method_id, &request, &server, reply_wait_ms);
  // Stored for a failed call too. When no connection was acquired, the value of the call before
  // stays.
  g_last_server = server;
  if (rc == kIpcOk) {
    uint32_t reply_interface = interface_id;
    uint32_t reply_method = method_id;
    rc = ipc_read_message(connection, &reply_interface, &reply_method, &reply, reply_wait_ms);
  }
  if (rc != kIpcOk) {
    // A late or partial reply may still arrive on this connection, and the next call would take it
    // for its own, so the connection is not reused.
    ipc_drop_connection(&set, connection);
    return rc;
  }
  ipc_release_connection(&set, connection);
  return kIpcOk;
}

int rpc_send_reply(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer& reply) {
  return ipc_send_message(connection, interface_id, method_id, &reply);
}
