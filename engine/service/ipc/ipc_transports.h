// The built-in transports: the default one (descriptor reads and writes
// that the others inherit), the pipe pair and the Unix stream socket.
#pragma once

#include "engine/service/ipc/ipc_types.h"

const IpcTransportOps& ipc_default_transport();
const IpcTransportOps& ipc_pipe_transport();
const IpcTransportOps& ipc_unix_transport();
