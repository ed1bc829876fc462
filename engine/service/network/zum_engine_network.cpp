// ZumEngine_Network: checks on remote scanning daemons and their results.
#include "engine/service/network/zum_engine_network.h"

#include <atomic>
#include <optional>
#include <string>

#include "engine/service/facade/facade_lock.h"
#include "engine/service/facade/pending_checks.h"
#include "engine/service/zum_engine_error.h"

namespace {

std::atomic<bool> g_network_engine{false};

// Clearing first keeps values of an earlier check out of a reused result object.
void FillResult(const remote::RemoteResult& remote_result, ZumCheckResult& result) {
  result.Clear();
  result.ResultCode = remote_result.code;
  result.VirusNames = remote_result.virus_names;
  result.CuredObjects = remote_result.cured_objects;
  result.Warnings = remote_result.warnings;
  result.Suspicions = remote_result.suspicions;
}

// The pool's reply callback: the facade's table says how many requests wait
// for the file id; a cancelled check tells nobody.
void OnRemoteCheckDone(const remote::AsyncDone& done) {
  // Take removes the entry before any report, so a file id that has no entry left ends here
  // silently.
  const std::optional<PendingCheck> entry = pending_checks::Take(done.file_id);
  if (!entry || done.cancelled || entry->cancelled) return;
  ZumCheckResult result;
  if (!done.failed) FillResult(done.result, result);
  pending_checks::Report(*entry, done.file_id, result, done.failed);
}

}  // namespace

ZumEngine_Network::ZumEngine_Network(RemoteServerList servers, remote::PoolOptions options) {
  // The exchange sets the flag and reads its old value in one atomic step, so of two engines
  // constructed at once only one gets through.
  if (g_network_engine.exchange(true)) throw ZumEngineError(kZeSecondNetwork);
  try {
    pool_ = std::make_unique<remote::RemoteServerPool>(std::move(servers), options);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the flag must be
    // released here or no later engine could be made.
    g_network_engine = false;
    throw;
  }
  pool_->SetReplyCallback(OnRemoteCheckDone);
}

ZumEngine_Network::~ZumEngine_Network() {
  // The pool goes first, so a new engine cannot start while this one's sessions are still closing.
  pool_.reset();
  g_network_engine = false;
}

void ZumEngine_Network::Connect() { pool_->Probe(); }

void ZumEngine_Network::Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags,
                              int32_t timeout_seconds) {
  auto session = pool_->Take();
  remote::RemoteResult remote_result;
  const uint32_t error = session->client->Scan(path, static_cast<uint32_t>(flags), &remote_result, timeout_seconds);
  // A negative result code counts as a failure even when the exchange itself gave no error; the
  // session is closed rather than reused, and the caller's result stays untouched.
  if (error != 0 || remote_result.code < 0) {
    pool_->Drop(std::move(session));
    throw ZumEngineError(kZeRemoteScan);
  }
  pool_->Return(std::move(session));
  FillResult(remote_result, result);
}

void ZumEngine_Network::CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) {
  // Taken before the pool's mutex, as the lock order requires, and held until the table entry and
  // the queued scan agree.
  FacadeLock lock;
  // When the request merges into a check already waiting for this file id, no second scan is
  // queued.
  if (pending_checks::Merge(file_id)) return;
  pending_checks::Add(file_id, PendingCheck{false, 1, path, 0, true});
  try {
    pool_->Queue(path, file_id, static_cast<uint32_t>(flags));
  } catch (...) {
    // Queue can throw when no daemon is free or the scan cannot start; a leftover entry would make
    // later requests for this id merge into a check that never finishes.
    pending_checks::Take(file_id);
    throw;
  }
}

void ZumEngine_Network::GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) {
  pool_->Fds(highest, read_set, write_set);
}

// The pool reports the cancellation through OnRemoteCheckDone, which removes the table entry and
// tells nobody. False means no pending check had this id.
bool ZumEngine_Network::CancelCheck(int32_t file_id) { return pool_->Cancel(file_id); }

int ZumEngine_Network::ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) {
  return pool_->Process(read_ready, write_ready);
}
