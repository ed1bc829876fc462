// RemoteServerPool: the remote daemons by weight and their reused sessions.
#include "engine/service/network/remote_server_pool.h"

#include "engine/service/zum_engine_error.h"

namespace remote {

RemoteServerPool::RemoteServerPool(std::vector<std::pair<std::string, int>> servers, PoolOptions options)
    : options_(options) {
  if (servers.empty()) throw ZumEngineError(kZeNoServers);
  // Each entry starts busy, unavailable and with limit 0, so Choose passes over it until Probe has
  // reached its daemon.
  for (auto& [address, weight] : servers) {
    Server server;
    server.address = address;
    server.weight = weight;
    servers_.push_back(server);
  }
}

RemoteServerPool::~RemoteServerPool() {
  // Closes every session with QUIT; checks still pending report nothing.
  std::lock_guard lock(mutex_);
  pending_.clear();
  idle_.clear();
}

void RemoteServerPool::Probe(bool force) {
  std::lock_guard lock(mutex_);
  const time_t now = ::time(nullptr);
  // A last_probe_ of 0 means no probe has run. After one at second 100, unforced calls return
  // through 109 and the next connects at 110.
  if (!force && last_probe_ != 0 && now - last_probe_ <= 9) return;
  last_probe_ = now;
  for (Server& server : servers_) {
    // A reachable daemon with a known limit is not contacted again; Take marks it unavailable if a
    // later connect fails, which brings it back here.
    if (!server.unavailable && server.limit != 0) continue;
    RemoteScanClient probe(options_.client);
    const uint32_t error = probe.Connect(server.address);
    if (error == kServerBusy) {
      server.unavailable = false;
      server.busy = true;
      server.limit = options_.session_limit;
    } else if (error != 0) {
      server.unavailable = true;
    } else {
      server.limit = options_.session_limit;
      if (server.limit > 0) server.busy = server.unavailable = false;
    }
  }
  // A busy mark lasts only until a probe that finds fewer sessions in use than the limit, so
  // Choose can offer the daemon again.
  for (Server& server : servers_) {
    if (!server.unavailable && server.busy && server.in_use < server.limit) server.busy = false;
  }
}

long RemoteServerPool::Choose() const {
  long chosen = -1;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const Server& s = servers_[i];
    if (s.busy || s.unavailable || s.limit <= 0 || s.in_use >= s.limit) continue;
    if (chosen < 0) {
      chosen = static_cast<long>(i);
      continue;
    }
    const Server& c = servers_[static_cast<size_t>(chosen)];
    // More free sessions or a higher weight displaces the current choice. With limit 16, 2 in use
    // (14 free) displaces 4 in use (12 free) at equal weight; a full tie keeps the earlier entry.
    if (s.limit - s.in_use > c.limit - c.in_use || s.weight > c.weight) chosen = static_cast<long>(i);
  }
  return chosen;
}

std::unique_ptr<RemoteSession> RemoteServerPool::Take() {
  Probe();
  std::lock_guard lock(mutex_);
  // Idle sessions go first, newest first, whatever their daemon's weight. They still count in
  // in_use, so reuse adds nothing.
  while (!idle_.empty()) {
    auto session = std::move(idle_.back());
    idle_.pop_back();
    if (session->client->StillIdle()) return session;
    Drop(std::move(session));  // closed by the daemon, or it spoke unasked
  }
  // Each failed connect marks its daemon busy or unavailable, which makes Choose skip it, so the
  // loop ends with a session or with kZeBusy.
  for (;;) {
    const long chosen = Choose();
    if (chosen < 0) throw ZumEngineError(kZeBusy, "there are no free servers");
    Server& server = servers_[static_cast<size_t>(chosen)];
    auto session = std::make_unique<RemoteSession>();
    session->client = std::make_unique<RemoteScanClient>(options_.client);
    session->server = static_cast<size_t>(chosen);
    const uint32_t error = session->client->Connect(server.address);
    if (error == 0) {
      ++server.in_use;
      return session;
    }
    if (error == kServerBusy) {
      server.busy = true;
    } else {
      server.unavailable = true;
    }
  }
}

void RemoteServerPool::Return(std::unique_ptr<RemoteSession> session) {
  if (!session) return;
  if (!session->client->reusable()) return Drop(std::move(session));
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(session));
}

void RemoteServerPool::Drop(std::unique_ptr<RemoteSession> session) {
  if (!session) return;
  // Take, Cancel and Process call this with the lock already held, which works because the mutex
  // is recursive.
  std::lock_guard lock(mutex_);
  session->client->Quit();
  if (--servers_[session->server].in_use < 0) servers_[session->server].in_use = 0;
}

}  // namespace remote
