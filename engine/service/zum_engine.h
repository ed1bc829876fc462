// The engine facade: the gateway's one way to the anti-virus engine, which
// runs in the engine manager and its scanning children, never in the daemon.
// Every failure is thrown as ZumEngineError; a check fills a ZumCheckResult.
//
// One facade per process. CheckFile may be called from many threads at once:
// each call takes its own connection, served by its own scanning child.
// Init and LoadBases belong to one thread (start-up and bases reload).
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/check_done_callback.h"
#include "engine/service/zum_check_flags.h"
#include "engine/service/zum_check_result.h"
#include "engine/service/zum_engine_error.h"

class ZumEngine_Local;
class ZumEngine_Network;
class ManagerClient;
namespace remote {
struct PoolOptions;
}

class ZUMEngine {
 public:
  enum Mode : int { kLocal = 0, kNetwork = 1, kLocalAndNetwork = 3 };

  // Mode 0 only (others: ZumEngineError 17); a second live facade gives 1.
  // Contacts no process. pool_size 0: no limit on scanning connections.
  ZUMEngine(int mode, int pool_size, const std::string& bases_folder);
  // Network mode: remote scanning daemons (address, weight) only; mode 1
  // only (2: ZumEngineError 18, others 17). options: none for the defaults.
  ZUMEngine(int mode, const std::vector<std::pair<std::string, int>>& servers, const remote::PoolOptions* options);
  // Local and network: local checks first, a remote daemon when every local
  // connection is busy (15); mode 3 only (4: 18, others 17).
  ZUMEngine(int mode, int pool_size, const std::string& bases_folder,
            const std::vector<std::pair<std::string, int>>& servers, const remote::PoolOptions* options);
  ~ZUMEngine();
  ZUMEngine(const ZUMEngine&) = delete;
  ZUMEngine& operator=(const ZUMEngine&) = delete;

  // The checked-objects database for the next Init; no effect after it.
  void SetSkanter(const std::string& database_file, int16_t trust_days, bool hide_names);
  // Connects to the engine manager (StartEngineManager must have run) and
  // initialises it; nothing when already done.
  void Init();
  // Loads the bases (again) in the engine manager, from the folder given at
  // construction or from `folder`. Refused (15) while checks run.
  void LoadBases();
  void LoadBases(const std::string& folder);
  ZumBasesInfo GetBasesInfo() const;
  // What tells the loaded set from any other, in hexadecimal (the digest the
  // checked-objects database keys its records on); empty before a load.
  std::string GetBasesIdentity() const;

  // Checks one file in a scanning child (or on a remote daemon, which the
  // time-out does not bound: its waits are); timeout_seconds 0: no time-out.
  void CheckFile(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t timeout_seconds);
  // Makes the connection to the local scan server when there is none.
  void ConnectLocalServer();

  // Asynchronous checks; each throws ZumEngineError 12 without a callback.
  void SetCheckCallback(CheckDoneCallback* callback);
  void CheckFileAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags);
  void GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set);
  bool CancelCheck(int32_t file_id);
  int ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready);

 private:
  void LoadBasesFrom(const std::string* folder);
  void RequireCallback() const;
  std::shared_ptr<ZumEngine_Local> CurrentLocal();
  void DropLocal();
  void NoteFailure();
  void RecoverManager();
  void Count(int mode, int accepted, int refused);
  void MakeNetwork(const std::vector<std::pair<std::string, int>>& servers, const remote::PoolOptions* options);

  std::shared_ptr<ZumEngine_Local> local_;
  std::unique_ptr<ZumEngine_Network> network_;
  std::unique_ptr<ManagerClient> manager_;
  bool bases_loaded_ = false;
  bool manager_lost_ = false;
  ZumBasesInfo bases_info_;
  std::string bases_identity_;
  std::string bases_folder_;
  std::string cure_folder_;
  std::string database_file_;
  int16_t trust_days_ = 0;
  bool hide_names_ = false;
  int mode_ = kLocal;
  CheckDoneCallback* callback_ = nullptr;
  int pool_size_ = 0;
  int16_t reserved_[3] = {0, 0, 0};
};
