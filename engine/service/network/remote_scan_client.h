// One session with a remote scanning daemon over a Unix socket (the daemon
// reads the file itself) or TCP (the file's bytes are sent to it).
//
// A scan is an exchange that moves on in non-blocking steps, so that one
// thread can drive many sessions (asynchronous checks); Scan drives one to
// its end. A verdict counts only when its reply line arrived whole; a peer
// that ends, stalls or answers out of order fails the exchange, and a
// session that failed is never used again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "engine/service/network/cured_copy.h"
#include "engine/service/network/remote_reply.h"

namespace remote {

struct ClientOptions {
  int io_timeout_seconds = 30;
  int connect_timeout_seconds = 30;
  size_t buffer_size = 8192;
};

class RemoteScanClient {
 public:
  explicit RemoteScanClient(ClientOptions options) : options_(options) {}
  ~RemoteScanClient();
  RemoteScanClient(const RemoteScanClient&) = delete;
  RemoteScanClient& operator=(const RemoteScanClient&) = delete;

  // Connects and reads the greeting: 0 or a client code.
  uint32_t Connect(const std::string& address);
  // Checks the file; flags are the engine's check flags. A cured copy sent
  // by the daemon replaces the file only when its digest matches. A
  // time-out above 0 bounds the whole exchange, however the daemon paces
  // its lines (kTimeOut); each wait is bounded by the I/O time-out as well.
  uint32_t Scan(const std::string& path, uint32_t flags, RemoteResult* result, int timeout_seconds = 0);
  // Sends QUIT and closes; the session is not used again.
  void Quit();
  bool connected() const { return socket_.ok(); }

  // The stepwise exchange behind Scan. Start queues the scan command (0 or
  // a client code); Step makes one non-blocking move and gives 0 while the
  // exchange goes on, 1 when result() holds the verdict, or a client code.
  uint32_t Start(const std::string& path, uint32_t flags);
  uint32_t Step();
  const RemoteResult& result() const { return result_; }
  int fd() const { return socket_.get(); }
  // The exchange waits to write (command or file), else to read.
  bool sending() const { return phase_ == Phase::kCommand || phase_ == Phase::kFile; }
  // Finished with nothing left over, so the next exchange cannot read a
  // stray line of this one.
  bool reusable() const { return phase_ == Phase::kIdle && received_.empty() && socket_.ok(); }
  // Reusable, and the daemon has neither closed the session nor sent
  // anything since (a late line would be read as the next verdict).
  bool StillIdle() const;

 private:
  enum class Phase { kIdle, kCommand, kFile, kReply, kCuredBytes };

  using Clock = std::chrono::steady_clock;
  // Waits for the socket within the I/O time-out and, when given, before
  // the deadline.
  uint32_t Wait(bool for_write, std::optional<Clock::time_point> deadline = std::nullopt) const;
  // Neither a byte nor the daemon's end waits on the socket.
  bool NothingArrived() const;
  // Reads one whole line before the deadline.
  uint32_t ReadLine(std::string* line, Clock::time_point deadline);
  uint32_t Send();
  uint32_t Receive();
  uint32_t Consume();
  uint32_t Finish();

  ClientOptions options_;
  UniqueFd socket_;
  bool tcp_ = false;
  Phase phase_ = Phase::kIdle;
  std::string path_;
  bool collect_names_ = true;
  UniqueFd file_;  // TCP: the file streamed after the daemon's 310
  bool file_sent_ = false;
  int64_t file_size_ = 0;
  std::string outgoing_;
  size_t sent_ = 0;
  std::string received_;
  RemoteResult result_;
  CuredCopy cured_;
};

}  // namespace remote
