// The "server_local" interface: CheckFile, its server dispatcher with the
// handler table, and the synchronous and asynchronous client proxies.
#pragma once

#include <cstdint>
#include <string>

#include "engine/service/ipc/ipc_instance.h"

struct CheckFileReply {
  int32_t first_word = 0;
  int32_t code = 0;
  std::string warnings;
  std::string virus_names;
  std::string suspicions;
  std::string cured_objects;
  int16_t interrupted = 0;
  // The shortage or I/O error (errno) that kept the check from being made
  // whole, 0 for none; with one the code is kZumError. It follows the
  // fields above, so that their layout stays as it was.
  int32_t system_error = 0;
};

struct CheckFileRequest {
  std::string path;
  int32_t file_id = 0;
  int32_t flags = 0;
  int32_t timeout_seconds = 0;
};

struct LocalServerOps {
  void (*stop)() = nullptr;
  void (*CheckFile)(const CheckFileRequest& request, CheckFileReply* reply) = nullptr;
};

int server_local_serve(IpcInstance* instance, int mode, LocalServerOps* ops, IpcAfterFork after_fork,
                       IpcChildFunction child_init);

// In a scanning child while a check runs: sends the reply of a check cut
// short by a want of memory (kZumError, ENOMEM), made ready before the
// check began, so that a signal handler may call it (it only writes). The
// check's own reply is not sent then. Nothing outside a check.
void server_local_last_words();

// How long a client waits for the reply of a check with this time-out.
int CheckReplyWaitMs(int32_t timeout_seconds);

class ServerLocalClient {
 public:
  ServerLocalClient();
  ~ServerLocalClient();
  ServerLocalClient(const ServerLocalClient&) = delete;
  ServerLocalClient& operator=(const ServerLocalClient&) = delete;

  int Connect(IpcInstance* instance);
  int CheckFile(const CheckFileRequest& request, CheckFileReply* reply);
  IpcClientSet& set() { return set_; }

 private:
  IpcClientSet set_;
};

// Called for the reply of an asynchronous CheckFile; status is the reply's
// interrupted flag, or 12 when the connection was lost before a reply.
using CheckFileReplyHandler = void (*)(const CheckFileRequest& request, const CheckFileReply& reply, int status);

class ServerLocalAsyncClient {
 public:
  explicit ServerLocalAsyncClient(CheckFileReplyHandler handler);
  ~ServerLocalAsyncClient();
  ServerLocalAsyncClient(const ServerLocalAsyncClient&) = delete;
  ServerLocalAsyncClient& operator=(const ServerLocalAsyncClient&) = delete;

  int Connect(IpcInstance* instance);
  // Sends without waiting for a connection (3: all busy); the request id.
  int Send(const CheckFileRequest& request, int32_t* request_id);
  int Poll() { return ipc_poll(&set_); }
  void Fds(std::list<int>& out) { ipc_client_fds(&set_, out); }
  void Cancel(int32_t request_id);

 private:
  IpcClientSet set_;
};
