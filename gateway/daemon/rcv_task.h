#pragma once
// CRcvTask: the worker that serves one accepted connection with one SMTP
// server session and ends when the session ends.
#include <memory>

#include "gateway/daemon/session_settings.h"
#include "gateway/core/task.h"
#include "common/unique_fd.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/smtp_server.h"

// Refuse mode of a session whose client failed admission.
inline constexpr int kRefuseByRules = 2;

class CRcvTask : public CWorkTask {
 public:
  explicit CRcvTask(const CSessionSettings& settings);
  ~CRcvTask() override;

  void SetUpSession();
  int Run() override;
  // Makes the session's next read end it, then stops the thread.
  void Stop() override;

 private:
  // The reverse lookup of DenyUnresolvedConnect; true when the client has a name.
  bool ClientResolves() const;

  CSMTPServer session_;
  CSessionSettings settings_;
  // The connection belongs to the task from its construction: closed when
  // the session ends, or when the task goes without having served it.
  UniqueFd socket_;
  std::unique_ptr<CDynamicResolver> resolver_;
};
