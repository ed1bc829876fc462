// Pending asynchronous requests: what was asked on which connection of
// which serving process, so that a reply finds its request and a request
// can be cancelled (the cancel signal to its serving process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "engine/service/ipc/ipc_types.h"
#include "engine/service/ipc/rpc_buffer.h"

int32_t ipc_post_request(std::unique_ptr<RpcBuffer> request, uint32_t method_id, uint32_t interface_id,
                         IpcEndpoint* connection, pid_t server_pid);
int ipc_cancel_request(int32_t request_id);
int ipc_take_request(IpcEndpoint* connection, std::unique_ptr<RpcBuffer>* request, uint32_t* method_id,
                     uint32_t* interface_id);
int ipc_forget_requests(IpcEndpoint* connection);
int ipc_pending_count();
void ipc_reset_pending();
