// ZUMEngine: the facade in local or network mode, its start and bases
// loads, checks and asynchronous checks, and the recovery of a lost engine
// manager.
#include "engine/service/zum_engine.h"

#include "engine/service/engine_manager.h"
#include "engine/service/facade/facade_lock.h"
#include "engine/service/facade/pending_checks.h"
#include "engine/service/facade/zum_engine_local.h"
#include "engine/service/network/zum_engine_network.h"
#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/rpc/manager_stubs.h"

namespace {

int g_facade_count = 0;

}  // namespace

ZUMEngine::ZUMEngine(int mode, int pool_size, const std::string& bases_folder) {
  Count(mode, kLocal, -1);
  bases_folder_ = bases_folder;
  pool_size_ = pool_size;
}

ZUMEngine::ZUMEngine(int mode, const std::vector<std::pair<std::string, int>>& servers,
                     const remote::PoolOptions* options) {
  Count(mode, kNetwork, 2);
  MakeNetwork(servers, options);
}

ZUMEngine::ZUMEngine(int mode, int pool_size, const std::string& bases_folder,
                     const std::vector<std::pair<std::string, int>>& servers, const remote::PoolOptions* options) {
  Count(mode, kLocalAndNetwork, 4);
  bases_folder_ = bases_folder;
  pool_size_ = pool_size;
  MakeNetwork(servers, options);
}

// Refuses a second facade (1), the mode set aside for a constructor (18) and
// any other mode but the accepted one (17); counts this facade.
void ZUMEngine::Count(int mode, int accepted, int refused) {
  FacadeLock lock;
  if (g_facade_count > 0) throw ZumEngineError(kZeSecondFacade);
  if (mode == refused) throw ZumEngineError(kZeRefusedMode);
  if (mode != accepted) throw ZumEngineError(kZeBadMode);
  mode_ = mode;
  ++g_facade_count;
}

void ZUMEngine::MakeNetwork(const std::vector<std::pair<std::string, int>>& servers,
                            const remote::PoolOptions* options) {
  try {
    network_ = std::make_unique<ZumEngine_Network>(servers, options != nullptr ? *options : remote::PoolOptions{});
  } catch (...) {
    FacadeLock lock;
    --g_facade_count;
    throw;
  }
}

ZUMEngine::~ZUMEngine() {
  FacadeLock lock;
  manager_.reset();
  local_.reset();
  network_.reset();
  pending_checks::SetCallback(nullptr);
  pending_checks::Clear();
  --g_facade_count;
}

void ZUMEngine::SetSkanter(const std::string& database_file, int16_t trust_days, bool hide_names) {
  database_file_ = database_file;
  trust_days_ = trust_days;
  hide_names_ = hide_names;
}

void ZUMEngine::Init() {
  FacadeLock lock;
  if (manager_) return;
  IpcInstance* instance = nullptr;
  if (ipc_instance_create(&instance) != kIpcOk) throw ZumEngineError(kZeInit, "Cannot create instance");
  const std::string path = GetManagerSocketPath();
  if (ipc_instance_bind(instance, kIpcTransportUnix, 0, path.c_str()) != kIpcOk) {
    ipc_instance_destroy(instance);
    throw ZumEngineError(kZeInit, "Cannot bind instance to " + path);
  }
  auto client = std::make_unique<ManagerClient>();
  if (client->Connect(instance) != kIpcOk) {
    ipc_instance_destroy(instance);
    throw ZumEngineError(kZeInit, "Cannot create the manager client");
  }
  int16_t ignored = 0;
  if (client->Init(cure_folder_, database_file_, trust_days_, hide_names_ ? 1 : 0, &ignored) != kIpcOk) {
    throw ZumEngineError(kZeInit, "Cannot init manager client");
  }
  manager_ = std::move(client);
}

void ZUMEngine::LoadBases() { LoadBasesFrom(nullptr); }
void ZUMEngine::LoadBases(const std::string& folder) { LoadBasesFrom(&folder); }

void ZUMEngine::LoadBasesFrom(const std::string* folder) {
  if (!manager_) throw ZumEngineError(kZeInit, "Client manager was not inited");
  if (mode_ == kNetwork) return;
  FacadeLock lock;
  if (local_ && local_->Busy()) throw ZumEngineError(kZeBusy);
  DropLocal();
  if (folder != nullptr) bases_folder_ = *folder;
  ManagerBasesReply reply;
  if (manager_->LoadBases(bases_folder_, reserved_[0], reserved_[1], reserved_[2], &reply) != kIpcOk) {
    NoteFailure();
    throw ZumEngineError(kZeCommunication);
  }
  if (reply.code != 0) throw ZumEngineError(reply.code, reply.text);
  bases_info_.name = reply.name;
  bases_info_.names_count = static_cast<uint32_t>(reply.names_count);
  bases_info_.records_count = static_cast<uint32_t>(reply.records_count);
  bases_info_.year = static_cast<uint16_t>(reply.year);
  bases_info_.day = static_cast<uint16_t>(reply.day);
  bases_info_.month = static_cast<uint16_t>(reply.month);
  bases_identity_ = reply.identity;
  bases_loaded_ = true;
}

ZumBasesInfo ZUMEngine::GetBasesInfo() const {
  if (mode_ == kNetwork) throw ZumEngineError(kZeBases, "bases were not loaded due to configuration");
  return bases_info_;
}

std::string ZUMEngine::GetBasesIdentity() const {
  if (mode_ == kNetwork) throw ZumEngineError(kZeBases, "bases were not loaded due to configuration");
  return bases_identity_;
}

void ZUMEngine::DropLocal() {
  if (!local_) return;
  local_->Retire();
  local_.reset();
}

// A call that failed may mean the manager is gone; then the next check
// starts a new one rather than leaving the gateway without scanning.
void ZUMEngine::NoteFailure() {
  FacadeLock lock;
  if (!EngineManagerAlive()) manager_lost_ = true;
}

void ZUMEngine::RecoverManager() {
  EngineNotice(
      "the engine manager process was gone (killed or crashed): a new one is started and the bases are "
      "loaded again");
  DropLocal();
  manager_.reset();
  RestartEngineManager();
  manager_lost_ = false;
  Init();
  if (bases_loaded_) LoadBasesFrom(nullptr);
}

void ZUMEngine::ConnectLocalServer() {
  if (mode_ == kNetwork) return;
  FacadeLock lock;
  ManagerLocalServerReply reply;
  for (bool again = true;; again = false) {
    if (manager_lost_) RecoverManager();
    if (local_) return;
    if (!manager_) throw ZumEngineError(kZeInit, "Client manager was not inited");
    if (manager_->GetLocalServer(&reply) == kIpcOk) break;
    NoteFailure();
    // A manager killed during the last check may still have taken
    // connections then (its socket closes late in its end) and is found
    // gone only now: a new one serves this check.
    if (!manager_lost_ || !again) throw ZumEngineError(kZeCommunication);
  }
  if (reply.code != 0 && reply.system_error != 0) throw ZumEngineError::System(reply.system_error);
  if (reply.code != 0) throw ZumEngineError(reply.code, reply.text);
  auto local = std::make_shared<ZumEngine_Local>(reply.path, pool_size_);
  local->Connect();
  local_ = std::move(local);
}

std::shared_ptr<ZumEngine_Local> ZUMEngine::CurrentLocal() {
  ConnectLocalServer();
  FacadeLock lock;
  return local_;
}

void ZUMEngine::CheckFile(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags,
                          int32_t timeout_seconds) {
  if (mode_ == kNetwork) return network_->Check(path, result, flags, timeout_seconds);
  std::shared_ptr<ZumEngine_Local> local = CurrentLocal();
  try {
    local->Check(path, result, flags, timeout_seconds);
  } catch (const ZumEngineError& error) {
    if (error.code() == kZeCommunication) {
      NoteFailure();
      // The connection was lost: its scanning child, or the whole scan
      // server, ended under the check. The scan server is asked for again
      // at the next check, so that the manager (or a new one, when it is
      // gone too) starts a new one and a check made once more (the gateway's
      // bridge makes it) does not meet the dead one.
      FacadeLock lock;
      if (local_ == local) DropLocal();
    }
    // Every local connection busy: a remote daemon checks it instead.
    if (error.code() == kZeBusy && network_) return network_->Check(path, result, flags, timeout_seconds);
    throw;
  }
}

void ZUMEngine::RequireCallback() const {
  if (callback_ == nullptr) throw ZumEngineError(kZeNoCallback);
}

void ZUMEngine::SetCheckCallback(CheckDoneCallback* callback) {
  callback_ = callback;
  pending_checks::SetCallback(callback);
}

void ZUMEngine::CheckFileAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) {
  RequireCallback();
  if (mode_ == kNetwork) return network_->CheckAsync(path, file_id, flags);
  try {
    CurrentLocal()->CheckAsync(path, file_id, flags);
  } catch (const ZumEngineError& error) {
    if (error.code() == kZeBusy && network_) return network_->CheckAsync(path, file_id, flags);
    throw;
  }
}

void ZUMEngine::GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) {
  RequireCallback();
  FacadeLock lock;
  if (local_) local_->GetAsyncFds(highest, read_set, write_set);
  if (network_) network_->GetAsyncFds(highest, read_set, write_set);
}

bool ZUMEngine::CancelCheck(int32_t file_id) {
  RequireCallback();
  FacadeLock lock;
  if (local_ && local_->CancelCheck(file_id)) return true;
  return network_ && network_->CancelCheck(file_id);
}

int ZUMEngine::ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) {
  RequireCallback();
  std::shared_ptr<ZumEngine_Local> local;
  {
    FacadeLock lock;
    local = local_;
  }
  int running = local ? local->ProcessAsyncReplies(read_ready, write_ready) : 0;
  if (network_) running += network_->ProcessAsyncReplies(read_ready, write_ready);
  return running;
}
