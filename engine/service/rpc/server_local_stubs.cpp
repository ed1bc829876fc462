// The "server_local" interface's dispatcher and client proxies.
#include "engine/service/rpc/server_local_stubs.h"

#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "engine/service/zum_check_result.h"

#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_pending.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/rpc/rpc_call.h"

namespace {

const uint32_t kInterface = rpc_method_id("server_local");
const uint32_t kCheckFile = rpc_method_id("CheckFile");

// One set per process: server_local_serve fills the first two, and the asynchronous client sets
// the handler that OnAsyncReply calls.
LocalServerOps* g_ops = nullptr;
IpcInstance* g_instance = nullptr;
CheckFileReplyHandler g_reply_handler = nullptr;

// The scanning child's own time-out ends it a little after the check's
// time-out; the client waits a little longer still.
constexpr int kReplyGraceMs = 15000;

void StopHook() {
  ipc_stop_server(g_instance);
  g_instance = nullptr;
  ipc_unregister("server_local");
}

// ReadRequest must take the fields in this same order: the path, then file_id, flags and
// timeout_seconds. The path goes out as a C string and so ends at its first NUL.
void WriteRequest(RpcBuffer& buffer, const CheckFileRequest& request) {
  rpc_write_string(buffer, request.path.c_str());
  const int32_t values[3] = {request.file_id, request.flags, request.timeout_seconds};
  rpc_write_i32(buffer, values, 3);
}

void ReadRequest(RpcBuffer* buffer, CheckFileRequest& request) {
  rpc_read_string(buffer, request.path);
  rpc_read_i32(buffer, &request.file_id, 1);
  rpc_read_i32(buffer, &request.flags, 1);
  rpc_read_i32(buffer, &request.timeout_seconds, 1);
}

// The one writer of the reply layout, used for ordinary replies and for the last words alike;
// ReadReply is its mirror, and a field added here must be added there at the same place.
void WriteReply(RpcBuffer& buffer, const CheckFileReply& reply) {
  const int32_t words[2] = {reply.first_word, reply.code};
  rpc_write_i32(buffer, words, 2);
  rpc_write_string(buffer, reply.warnings.c_str());
  rpc_write_string(buffer, reply.virus_names.c_str());
  rpc_write_string(buffer, reply.suspicions.c_str());
  rpc_write_string(buffer, reply.cured_objects.c_str());
  rpc_write_i16(buffer, &reply.interrupted, 1);
  rpc_write_i32(buffer, &reply.system_error, 1);
}

void ReadReply(RpcBuffer* buffer, CheckFileReply& reply) {
  rpc_read_i32(buffer, &reply.first_word, 1);
  rpc_read_i32(buffer, &reply.code, 1);
  rpc_read_string(buffer, reply.warnings);
  rpc_read_string(buffer, reply.virus_names);
  rpc_read_string(buffer, reply.suspicions);
  rpc_read_string(buffer, reply.cured_objects);
  rpc_read_i16(buffer, &reply.interrupted, 1);
  rpc_read_i32(buffer, &reply.system_error, 1);
}

// The reply of a check that ran out of memory, as it goes on the wire; the
// descriptor it goes to while a check runs, else -1.
struct LastWords {
  // Room for the header and a body of at most 64 bytes, which is meant for a reply whose four
  // strings are empty.
  uint8_t bytes[sizeof(RpcHeader) + 64];
  size_t length = 0;
  // Volatile because it is changed around a check and read by server_local_last_words, which a
  // signal handler may call in the middle of one.
  volatile int fd = -1;
};
LastWords g_last_words;

// Builds the whole message, header then body, while memory can still be had, so that sending it
// later needs no allocation. The position of the body after writing serves as its length.
void PrepareLastWords(IpcEndpoint* connection) {
  CheckFileReply reply;
  reply.code = kZumError;
  reply.system_error = ENOMEM;
  RpcBuffer body;
  WriteReply(body, reply);
  RpcHeader header;
  header.length = static_cast<uint32_t>(body.position);
  header.interface_id = kInterface;
  header.method_id = kCheckFile;
  // A message that does not fit is not kept: fd stays at -1, and server_local_last_words then
  // sends nothing.
  if (sizeof(header) + body.position > sizeof(g_last_words.bytes)) return;
  std::memcpy(g_last_words.bytes, &header, sizeof(header));
  std::memcpy(g_last_words.bytes + sizeof(header), body.data, body.position);
  g_last_words.length = sizeof(header) + body.position;
  // Set last, as a descriptor of 0 or more is what marks the message as ready to send.
  g_last_words.fd = connection->write_fd;
}

void Dispatch(IpcEndpoint* connection, uint32_t method, RpcBuffer* request) {
  if (method != kCheckFile) return;
  CheckFileRequest parameters;
  ReadRequest(request, parameters);
  CheckFileReply result;
  PrepareLastWords(connection);
  if (g_ops->CheckFile != nullptr) g_ops->CheckFile(parameters, &result);
  // Cleared before the ordinary reply is sent, so that a signal from here on cannot put a second
  // message on the same connection.
  g_last_words.fd = -1;
  RpcBuffer reply;
  WriteReply(reply, result);
  rpc_send_reply(connection, kInterface, method, reply);
}

void OnAsyncReply(IpcEndpoint*, uint32_t method, RpcBuffer* request, RpcBuffer* reply) {
  if (method != kCheckFile || g_reply_handler == nullptr) return;
  CheckFileRequest parameters;
  // The position stands at the end of what WriteRequest wrote, so it goes back to 0 to read the
  // parameters from the start.
  if (request != nullptr) request->position = 0;
  ReadRequest(request, parameters);
  CheckFileReply result;
  if (reply != nullptr) ReadReply(reply, result);
  // Without a reply the handler gets a result of default values, and only the status kIpcLost
  // tells that apart from a check that found nothing.
  g_reply_handler(parameters, result,
                  reply != nullptr ? static_cast<int>(result.interrupted) : static_cast<int>(kIpcLost));
}

}  // namespace

// The globals are set after the registration has succeeded and before ipc_serve, since Dispatch
// uses g_ops as soon as a request comes in. The ops table is not copied and must outlive the
// service.
int server_local_serve(IpcInstance* instance, int mode, LocalServerOps* ops, IpcAfterFork after_fork,
                       IpcChildFunction child_init) {
  if (instance->served) return kIpcAlreadyRegistered;
  if (int rc = ipc_register_server("server_local", Dispatch); rc != kIpcOk) return rc;
  g_ops = ops;
  g_instance = instance;
  ops->stop = StopHook;
  return ipc_serve(instance, "server_local", mode, after_fork, child_init);
}

void server_local_last_words() {
  // The descriptor is taken and cleared before the write, so a second call, even one that
  // interrupts the write, sends nothing.
  const int fd = g_last_words.fd;
  g_last_words.fd = -1;
  if (fd >= 0) WriteAll(fd, g_last_words.bytes, g_last_words.length);
}

// A time-out of 0 or less means the check has none, and the client then waits the fixed 30
// minutes. Otherwise the grace is added: 60 seconds give 60 * 1000 + 15000 = 75000 ms.
int CheckReplyWaitMs(int32_t timeout_seconds) {
  if (timeout_seconds <= 0) return kRpcNoTimeoutCheckWaitMs;
  return timeout_seconds * 1000 + kReplyGraceMs;
}

ServerLocalClient::ServerLocalClient() {
  ipc_register_client("server_local", nullptr);
  ipc_client_init(&set_);
}

ServerLocalClient::~ServerLocalClient() {
  ipc_client_destroy(&set_);
  ipc_unregister("server_local");
}

int ServerLocalClient::Connect(IpcInstance* instance) {
  return ipc_client_add_instance(&set_, "server_local", instance);
}

int ServerLocalClient::CheckFile(const CheckFileRequest& request, CheckFileReply* out) {
  RpcBuffer buffer;
  WriteRequest(buffer, request);
  RpcBuffer reply;
  if (int rc = rpc_sync_call(set_, kInterface, kCheckFile, buffer, reply, CheckReplyWaitMs(request.timeout_seconds));
      rc != kIpcOk) {
    return rc;
  }
  ReadReply(&reply, *out);
  return kIpcOk;
}

// The handler is shared by the process, so a second asynchronous client replaces the handler of
// the first as well.
ServerLocalAsyncClient::ServerLocalAsyncClient(CheckFileReplyHandler handler) {
  g_reply_handler = handler;
  ipc_register_client("server_local", OnAsyncReply);
  ipc_client_init(&set_);
}

ServerLocalAsyncClient::~ServerLocalAsyncClient() {
  ipc_client_destroy(&set_);
  g_reply_handler = nullptr;
}

int ServerLocalAsyncClient::Connect(IpcInstance* instance) {
  return ipc_client_add_instance(&set_, "server_local", instance);
}

// Returns once the server has acknowledged the request; the reply comes later through
// OnAsyncReply. The connection is not released here, because the pending request still needs it,
// and *request_id is set only on success.
int ServerLocalAsyncClient::Send(const CheckFileRequest& request, int32_t* request_id) {
  IpcEndpoint* connection = nullptr;
  if (int rc = ipc_acquire_connection(&set_, &connection, true); rc != kIpcOk) return rc;
  // On the heap because the pending request takes it over and outlives this call; OnAsyncReply
  // reads the parameters back from it.
  auto buffer = std::make_unique<RpcBuffer>();
  WriteRequest(*buffer, request);
  pid_t server = 0;
  if (int rc = ipc_call(connection, kInterface, kCheckFile, buffer.get(), &server, ipc_io_timeout_ms()); rc != kIpcOk) {
    ipc_drop_connection(&set_, connection);
    return rc;
  }
  *request_id = ipc_post_request(std::move(buffer), kCheckFile, kInterface, connection, server);
  return kIpcOk;
}

void ServerLocalAsyncClient::Cancel(int32_t request_id) { ipc_cancel_request(request_id); }
