// One session with a remote scanning daemon over a Unix socket (the daemon
// reads the file itself) or TCP (the file's bytes are sent to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  // by the daemon replaces the file only when its digest matches.
  uint32_t Scan(const std::string& path, uint32_t flags, RemoteResult* result);
  // Sends QUIT and closes; the session is not used again.
  void Quit();
  bool connected() const { return fd_ >= 0; }

 private:
  uint32_t Wait(bool for_write);
  uint32_t SendAll(const void* data, size_t length);
  uint32_t ReadLine(std::string* line);
  uint32_t ReceiveCuredCopy(const RemoteResult& result, std::string* temp_path);
  uint32_t StreamFile(int fd);

  ClientOptions options_;
  int fd_ = -1;
  bool tcp_ = false;
  std::string received_;
};

// Puts the verified cured copy over the checked file: through a new file in
// the checked file's folder and a rename, so the file is never half-written.
uint32_t ReplaceWithCuredCopy(const std::string& cured, const std::string& target);

}  // namespace remote
