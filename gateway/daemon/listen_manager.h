#pragma once
// CListenManager: owns the listening sockets. It waits for connections
// (poll, one-second passes), admits each by the access rules and two limits,
// and starts a receive task for it or answers 421 and closes it. Whenever
// settings change it opens the sockets of new addresses, keeps those of
// addresses that stay (no client is reset), closes the others, and then
// replaces the configuration's ListenOn with the addresses listened on.
#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "gateway/config/firewall.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/daemon/rcv_task.h"
#include "gateway/core/task.h"
#include "gateway/core/work_thread_pool.h"
#include "gateway/smtp/listen_sockets.h"
#include "gateway/smtp/socket_helper.h"

class CSMTPInterceptorConfig;

class CListenManager : public CManagerTask {
 public:
  explicit CListenManager(CDataComponent* component);
  ~CListenManager() override;

  int Run() override;
  void ApplySettings() override;
  // True when the connection is no longer the caller's (a receive task owns
  // it); false when it was refused with 421 and the caller must close it.
  bool Admit(uint32_t client_address, int socket);
  // Sends the 421 reply on the socket and logs the refusal of the client.
  void Refuse(int socket, const std::string& client);

 private:
  // Listens on the configuration's ListenOn (sockets kept or opened, the
  // rest closed); false, with nothing closed, when none can be listened on.
  bool OpenSockets(CSMTPInterceptorConfig& config);
  // Keeps or opens each address (failures logged with their reason); those
  // listened on.
  ListenAddressList OpenAll(const ListenAddressList& addresses);
  void AcceptOne(int listening);
  // accept failed with `error` (EMFILE or ENFILE): the next connection gets
  // 421 through the reserved descriptor, and the failure is logged.
  void RefuseWithoutDescriptor(int listening, int error);

  std::string host_name_;
  bool deny_unresolved_ = true;
  CSocketSet sockets_;
  CFirewall access_rules_;
  CWorkThreadPool<CRcvTask> pool_;
  uint32_t per_address_limit_ = 0;
  CSocketHelper refusal_;            // sends the 421 replies
  unsigned applied_ = 0;             // settings applications so far
  UniqueFd null_;                    // /dev/null, copied over a refused connection to make it the reserve again
  UniqueFd reserve_;                 // given up to answer a connection when none is left
  bool out_of_descriptors_ = false;  // not even the reserve could answer the last one
  FailureRunLog no_descriptor_log_{kLogError, kLogChannelSystem};
};
