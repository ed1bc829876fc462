#include "engine/service/network/zum_engine_network.h"

#include <atomic>
#include <string>

#include "engine/service/zum_engine_error.h"

namespace {
std::atomic<bool> g_network_engine{false};
}

ZumEngine_Network::ZumEngine_Network(std::vector<std::pair<std::string, int>> servers, remote::PoolOptions options) {
  if (g_network_engine.exchange(true)) throw ZumEngineError(9, "network engine exists");
  try {
    pool_ = std::make_unique<remote::RemoteServerPool>(std::move(servers), options);
  } catch (...) {
    g_network_engine = false;
    throw;
  }
}

ZumEngine_Network::~ZumEngine_Network() {
  pool_.reset();
  g_network_engine = false;
}

void ZumEngine_Network::Connect() { pool_->Probe(); }

void ZumEngine_Network::Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t) {
  auto session = pool_->Take();
  remote::RemoteResult remote_result;
  const uint32_t error = session->client->Scan(path, static_cast<uint32_t>(flags), &remote_result);
  if (error != 0 || remote_result.code < 0) {
    pool_->Drop(std::move(session));
    throw ZumEngineError(11, "remote check failed: " + std::to_string(error));
  }
  pool_->Return(std::move(session));
  result.Clear();
  result.ResultCode = remote_result.code;
  result.VirusNames = std::move(remote_result.virus_names);
  result.CuredObjects = std::move(remote_result.cured_objects);
  result.Warnings = std::move(remote_result.warnings);
  result.Suspicions = std::move(remote_result.suspicions);
}

void ZumEngine_Network::CheckAsync(const std::string&, int32_t, ZumCheckFlags) {
  throw ZumEngineError(11, "asynchronous remote checks are not offered");
}

void ZumEngine_Network::GetAsyncFds(int&, fd_set*, fd_set*) {}

bool ZumEngine_Network::CancelCheck(int32_t) { return false; }

int ZumEngine_Network::ProcessAsyncReplies(const fd_set*, const fd_set*) { return 0; }
