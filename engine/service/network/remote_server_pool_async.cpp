// Asynchronous checks of the remote server pool: sessions driven a step at a
// time by the caller's select loop.
#include <poll.h>

#include "engine/service/network/remote_server_pool.h"
#include "engine/service/zum_engine_error.h"

namespace remote {
namespace {

bool InSet(int fd, const fd_set* set) { return set != nullptr && FD_ISSET(fd, set); }

bool ReadyNow(int fd, bool for_write) {
  pollfd one{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  return ::poll(&one, 1, 0) > 0;
}

}  // namespace

void RemoteServerPool::SetReplyCallback(ReplyCallback callback) {
  std::lock_guard lock(mutex_);
  reply_callback_ = std::move(callback);
}

void RemoteServerPool::Queue(const std::string& path, int32_t file_id, uint32_t flags) {
  std::unique_ptr<RemoteSession> session = Take();
  if (session->client->Start(path, flags) != 0) {
    Drop(std::move(session));
    throw ZumEngineError(kZeRemoteScan);
  }
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  pending_.push_back(Pending{path, file_id, flags, std::move(session), now,
                             now + std::chrono::seconds(options_.async_check_timeout_seconds)});
}

void RemoteServerPool::Fds(int& highest, fd_set* read_set, fd_set* write_set) {
  std::lock_guard lock(mutex_);
  for (const Pending& check : pending_) {
    const int fd = check.session->client->fd();
    fd_set* set = check.session->client->sending() ? write_set : read_set;
    // fd_set cannot name descriptors past FD_SETSIZE; Process without
    // bitmaps still drives those sessions.
    if (set == nullptr || fd < 0 || fd >= FD_SETSIZE) continue;
    FD_SET(fd, set);
    if (fd > highest) highest = fd;
  }
}

bool RemoteServerPool::Cancel(int32_t file_id) {
  std::vector<AsyncDone> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->file_id != file_id) continue;
      done.push_back(AsyncDone{it->path, it->file_id, {}, false, true});
      Drop(std::move(it->session));
      pending_.erase(it);
      break;
    }
  }
  Report(done);
  return !done.empty();
}

int RemoteServerPool::Process(const fd_set* read_ready, const fd_set* write_ready) {
  std::vector<AsyncDone> done;
  int running = 0;
  {
    std::lock_guard lock(mutex_);
    if (!reply_callback_) throw ZumEngineError(kZeNoCallback);
    const bool given = read_ready != nullptr || write_ready != nullptr;
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(options_.client.io_timeout_seconds);
    bool any_ready = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      RemoteScanClient& client = *it->session->client;
      const int fd = client.fd();
      // A set the caller did not give (or a descriptor select cannot hold)
      // is asked of the descriptor itself.
      const fd_set* set = client.sending() ? write_ready : read_ready;
      const bool ready = set != nullptr && fd < FD_SETSIZE ? InSet(fd, set) : ReadyNow(fd, client.sending());
      uint32_t step = 0;
      if (ready) {
        any_ready = true;
        it->last_activity = now;
        step = client.Step();
      } else if (now - it->last_activity > limit) {
        step = kTimeOut;
      }
      // However the daemon paces its lines, the whole check has a bound.
      if (step == 0 && now > it->deadline) step = kTimeOut;
      if (step == 0) {
        ++it;
        continue;
      }
      // A session that failed reports a failed check, never a verdict.
      AsyncDone finished{it->path, it->file_id, {}, step != 1, false};
      if (step == 1) {
        finished.result = client.result();
        Return(std::move(it->session));
      } else {
        Drop(std::move(it->session));
      }
      done.push_back(std::move(finished));
      it = pending_.erase(it);
    }
    running = static_cast<int>(pending_.size());
    if (given && !any_ready && done.empty() && running > 0) return 1;
  }
  Report(done);
  return running;
}

void RemoteServerPool::Report(std::vector<AsyncDone>& done) {
  ReplyCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = reply_callback_;
  }
  if (!callback) return;
  for (const AsyncDone& check : done) callback(check);
}

}  // namespace remote
