// The "manager" interface's dispatcher and client proxy.
#include "engine/service/rpc/manager_stubs.h"

#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/rpc/rpc_call.h"

namespace {

// Both the dispatcher and the client proxy below use these ids. They are worked out from the
// names, so changing a string changes the id on the wire and both ends must use the same names.
const uint32_t kInterface = rpc_method_id("manager");
const uint32_t kInit = rpc_method_id("Init");
const uint32_t kFinit = rpc_method_id("Finit");
const uint32_t kLoadBases = rpc_method_id("LoadBases");
const uint32_t kGetLocalServer = rpc_method_id("GetLocalServer");

// Set by manager_serve and read by Dispatch and StopHook. There is one pair per process, and the
// table is kept by pointer, so it must outlive the service.
ManagerServiceOps* g_ops = nullptr;
IpcInstance* g_instance = nullptr;

// The instance is stopped while g_instance still points at it; only then is the pointer cleared
// and the name given up.
void StopHook() {
  ipc_stop_server(g_instance);
  g_instance = nullptr;
  ipc_unregister("manager");
}

// Takes the next string from the request and so moves its read position. Dispatch stores each
// result in a named local, which fixes the order of the reads; as arguments of one call they could
// be evaluated in another order.
std::string ReadString(RpcBuffer* buffer) {
  std::string text;
  rpc_read_string(buffer, text);
  return text;
}

// Each branch reads the fields in the order the matching ManagerClient method wrote them, and
// writes the reply in the order that method reads it. A null handler still produces a reply, with
// the default values, so the client is not left waiting.
void Dispatch(IpcEndpoint* connection, uint32_t method, RpcBuffer* request) {
  RpcBuffer reply;
  if (method == kInit) {
    const std::string cure = ReadString(request);
    const std::string database = ReadString(request);
    int16_t values[2] = {0, 0};
    rpc_read_i16(request, values, 2);
    int16_t result = 0;
    if (g_ops->Init != nullptr) g_ops->Init(cure, database, values[0], values[1], &result);
    rpc_write_i16(reply, &result, 1);
  } else if (method == kFinit) {
    int16_t result = 0;
    if (g_ops->Finit != nullptr) g_ops->Finit(&result);
    rpc_write_i16(reply, &result, 1);
  } else if (method == kLoadBases) {
    const std::string folder = ReadString(request);
    int16_t reserved[3] = {0, 0, 0};
    rpc_read_i16(request, reserved, 3);
    ManagerBasesReply out;
    if (g_ops->LoadBases != nullptr) g_ops->LoadBases(folder, reserved[0], reserved[1], reserved[2], &out);
    rpc_write_string(reply, out.name.c_str());
    const int32_t counts[2] = {out.names_count, out.records_count};
    rpc_write_i32(reply, counts, 2);
    // The order is year, day, month, as ManagerClient::LoadBases reads it. A swap on one side
    // alone would exchange day and month without any error, both being int16_t.
    const int16_t date[3] = {out.year, out.day, out.month};
    rpc_write_i16(reply, date, 3);
    rpc_write_i32(reply, &out.code, 1);
    rpc_write_string(reply, out.text.c_str());
    rpc_write_i16(reply, &out.tail, 1);
    rpc_write_string(reply, out.identity.c_str());
  } else if (method == kGetLocalServer) {
    ManagerLocalServerReply out;
    if (g_ops->GetLocalServer != nullptr) g_ops->GetLocalServer(&out);
    rpc_write_string(reply, out.path.c_str());
    rpc_write_i32(reply, &out.code, 1);
    rpc_write_string(reply, out.text.c_str());
    rpc_write_i16(reply, &out.tail, 1);
    rpc_write_i32(reply, &out.system_error, 1);
  } else {
    return;  // an unlisted method gets no reply
  }
  rpc_send_reply(connection, kInterface, method, reply);
}

}  // namespace

// The served check and the registration come before the globals are touched, so a refused call
// leaves the table and instance of a running service as they were. The globals are set before
// ipc_serve because Dispatch needs them for the first request.
int manager_serve(IpcInstance* instance, int mode, ManagerServiceOps* ops, IpcAfterFork after_fork,
                  IpcChildFunction child_init) {
  if (instance->served) return kIpcAlreadyRegistered;
  if (int rc = ipc_register_server("manager", Dispatch); rc != kIpcOk) return rc;
  g_ops = ops;
  g_instance = instance;
  ops->stop = StopHook;
  return ipc_serve(instance, "manager", mode, after_fork, child_init);
}

// No reply handler is registered, since the calling thread reads each reply itself inside
// rpc_sync_call.
ManagerClient::ManagerClient() {
  ipc_register_client("manager", nullptr);
  ipc_client_init(&set_);
}

ManagerClient::~ManagerClient() {
  ipc_client_destroy(&set_);
  ipc_unregister("manager");
}

int ManagerClient::Connect(IpcInstance* instance) { return ipc_client_add_instance(&set_, "manager", instance); }

// A return of kIpcOk says only that the exchange worked. The handler's own answer is in *result,
// which is also 0 when the server has no Init handler.
int ManagerClient::Init(const std::string& cure_folder, const std::string& database_file, int16_t trust_days,
                        int16_t hide_names, int16_t* result) {
  RpcBuffer request;
  rpc_write_string(request, cure_folder.c_str());
  rpc_write_string(request, database_file.c_str());
  const int16_t values[2] = {trust_days, hide_names};
  rpc_write_i16(request, values, 2);
  RpcBuffer reply;
  if (int rc = rpc_sync_call(set_, kInterface, kInit, request, reply, kRpcManagerReplyWaitMs); rc != kIpcOk) return rc;
  rpc_read_i16(&reply, result, 1);
  return kIpcOk;
}

int ManagerClient::Finit(int16_t* result) {
  RpcBuffer request;
  RpcBuffer reply;
  if (int rc = rpc_sync_call(set_, kInterface, kFinit, request, reply, kRpcManagerReplyWaitMs); rc != kIpcOk) return rc;
  rpc_read_i16(&reply, result, 1);
  return kIpcOk;
}

int ManagerClient::LoadBases(const std::string& folder, int16_t reserved1, int16_t reserved2, int16_t reserved3,
                             ManagerBasesReply* out) {
  RpcBuffer request;
  rpc_write_string(request, folder.c_str());
  const int16_t reserved[3] = {reserved1, reserved2, reserved3};
  rpc_write_i16(request, reserved, 3);
  RpcBuffer reply;
  if (int rc = rpc_sync_call(set_, kInterface, kLoadBases, request, reply, kRpcManagerReplyWaitMs); rc != kIpcOk) {
    return rc;
  }
  rpc_read_string(&reply, out->name);
  rpc_read_i32(&reply, &out->names_count, 1);
  rpc_read_i32(&reply, &out->records_count, 1);
  rpc_read_i16(&reply, &out->year, 1);
  rpc_read_i16(&reply, &out->day, 1);
  rpc_read_i16(&reply, &out->month, 1);
  rpc_read_i32(&reply, &out->code, 1);
  rpc_read_string(&reply, out->text);
  rpc_read_i16(&reply, &out->tail, 1);
  rpc_read_string(&reply, out->identity);
  return kIpcOk;
}

// The reads mirror the kGetLocalServer branch of Dispatch field for field, so a new field must go
// in at the same place on both sides.
int ManagerClient::GetLocalServer(ManagerLocalServerReply* out) {
  RpcBuffer request;
  RpcBuffer reply;
  if (int rc = rpc_sync_call(set_, kInterface, kGetLocalServer, request, reply, kRpcManagerReplyWaitMs); rc != kIpcOk) {
    return rc;
  }
  rpc_read_string(&reply, out->path);
  rpc_read_i32(&reply, &out->code, 1);
  rpc_read_string(&reply, out->text);
  rpc_read_i16(&reply, &out->tail, 1);
  rpc_read_i32(&reply, &out->system_error, 1);
  return kIpcOk;
}
