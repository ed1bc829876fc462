// The "manager" interface: the server dispatcher with its handler table,
// and the client proxy of its four calls.
#pragma once

#include <cstdint>
#include <string>

#include "engine/service/ipc/ipc_instance.h"

struct ManagerBasesReply {
  std::string name;
  int32_t names_count = 0;
  int32_t records_count = 0;
  int16_t year = 0;
  int16_t day = 0;
  int16_t month = 0;
  int32_t code = 0;
  std::string text;
  int16_t tail = 0;
  // What tells this set from any other (the digest of the files the load
  // read, in hexadecimal); empty when unknown. It follows the fields above,
  // so that their layout stays as it was.
  std::string identity;
};

struct ManagerLocalServerReply {
  std::string path;
  int32_t code = 0;
  std::string text;
  int16_t tail = 0;
  // The shortage (errno) that kept the scan server from starting, 0 for
  // none or another cause. It follows the fields above, so that their
  // layout stays as it was.
  int32_t system_error = 0;
};

struct ManagerServiceOps {
  // Stored by manager_serve: stops the server and unregisters "manager".
  void (*stop)() = nullptr;
  void (*Init)(const std::string& cure_folder, const std::string& database_file, int16_t trust_days, int16_t hide_names,
               int16_t* result) = nullptr;
  void (*Finit)(int16_t* result) = nullptr;
  void (*LoadBases)(const std::string& folder, int16_t reserved1, int16_t reserved2, int16_t reserved3,
                    ManagerBasesReply* reply) = nullptr;
  void (*GetLocalServer)(ManagerLocalServerReply* reply) = nullptr;
};

// 8 when the instance is already served; else the result of ipc_serve.
int manager_serve(IpcInstance* instance, int mode, ManagerServiceOps* ops, IpcAfterFork after_fork,
                  IpcChildFunction child_init);

// The client of "manager". Each call returns the RPC result code and fills
// its out-parameters only on success.
class ManagerClient {
 public:
  ManagerClient();
  ~ManagerClient();
  ManagerClient(const ManagerClient&) = delete;
  ManagerClient& operator=(const ManagerClient&) = delete;

  int Connect(IpcInstance* instance);
  int Init(const std::string& cure_folder, const std::string& database_file, int16_t trust_days, int16_t hide_names,
           int16_t* result);
  int Finit(int16_t* result);
  int LoadBases(const std::string& folder, int16_t reserved1, int16_t reserved2, int16_t reserved3,
                ManagerBasesReply* reply);
  int GetLocalServer(ManagerLocalServerReply* reply);

 private:
  IpcClientSet set_;
};
