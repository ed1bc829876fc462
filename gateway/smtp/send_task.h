#pragma once
// The delivery worker. The Send manager hands it envelopes for one
// destination domain (AddEnvelope); the worker resolves the domain, tries the
// next-hop addresses in order, logs in and delivers every envelope it is given
// on the same SMTP session, lingers 1.5 seconds for more, then quits.
// What each attempt made of an envelope's recipients goes to the outcome
// owner (delivery_outcome.h): the worker changes no queue state and asks for
// no report.
//
// Its status string is the pool key: empty while idle, the domain while it
// serves one, "/Busy!" while it closes a session (then it is offered nothing).
//
// Threads: AddEnvelope runs on the Send manager's thread, everything else on
// the worker's own. Lock order: queue lock, state lock, status lock; queue
// lock before the CQueue lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "gateway/core/event.h"
#include "gateway/core/mutex.h"
#include "gateway/core/task.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/delivery_outcome.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/send_settings.h"
#include "gateway/smtp/smtp_protocol.h"
#include "gateway/smtp/tcp_remote.h"

class ESMTPMixed;

enum SendState : int {
  ssIdle = 0,
  ssService = 1,
  ssConnect = 2,
  ssSend = 3,
  ssNoop = 4,
  ssPreQuit = 5,
  ssLogout = 6,
  ssClose = 7,
  ssRequeue = 8,
};

inline constexpr char kBusyStatus[] = "/Busy!";

// A worker on one step (resolving, connecting and logging in, or one
// envelope) for longer than this makes no progress: it is offered no more
// envelopes, and those it holds queued go to another session.
inline constexpr int64_t kStalledAfterMs = 2000;
// The stall rule: neither the step nor the last byte moved is recent, or a
// reply has been awaited that long (reply_wait_started_ms, 0 when none is):
// a peer that drips a reply a byte at a time moves bytes and makes no
// progress, and the envelopes behind it go to another session.
inline bool StalledAt(int64_t now_ms, int64_t step_started_ms, int64_t last_progress_ms,
                      int64_t reply_wait_started_ms = 0) {
  if (reply_wait_started_ms != 0 && now_ms - reply_wait_started_ms > kStalledAfterMs) return true;
  return now_ms - std::max(step_started_ms, last_progress_ms) > kStalledAfterMs;
}
// A session that has waited on one reply longer than this takes new
// envelopes last: what it takes waits behind a peer that may be dripping
// that reply, while another session, or a new one, may be free.
inline constexpr int64_t kSlowReplyAfterMs = 250;
inline bool SlowReplyAt(int64_t now_ms, int64_t reply_wait_started_ms) {
  return reply_wait_started_ms != 0 && now_ms - reply_wait_started_ms > kSlowReplyAfterMs;
}

class CSendTask : public CWorkTask {
 public:
  explicit CSendTask(const CSendSettings& settings);
  ~CSendTask() override;

  // Manager's thread: takes a copy of the envelope, claimed by the outcome
  // owner (esSending); false when the worker is not running, holds 8
  // envelopes, is closing its session, or the claim fails.
  bool AddEnvelope(CEnvelope& envelope, const std::string& key);

  void SetSendState(int state);
  int GetSendState();

  // Wakes the worker and joins it; its envelopes go back to esToSend.
  void Stop() override;
  // Also true once Stop has begun, so that a stop is never missed between
  // the wake-up and the join.
  bool WaitStop(int milliseconds) override;
  int Run() override;

  // Manager's thread: the worker has moved no byte to or from its peer for
  // longer than kStalledAfterMs, nor started a step since, or has waited on
  // one reply that long (lingering and idle workers never are). A long
  // transfer that flows is no stall; a reply that trickles is.
  bool IsStalled();
  // Manager's thread: the worker waits on a reply longer than
  // kSlowReplyAfterMs (SlowReplyAt).
  bool AwaitsSlowReply() const;
  // Manager's thread: the envelopes handed over and not yet taken go back to
  // esToSend for another session; their number.
  size_t GiveBackQueued();

  // For tests and the pool.
  CSMTPProtocol& Protocol() { return protocol_; }
  size_t QueuedEnvelopes();

 private:
  void PrepareProtocol();
  // The ends of one attempt (send_task_results.cpp): each hands the
  // envelope's outcome (attempt_outcomes.h) to the outcome owner.
  void FailEnvelope(CEnvelope& envelope, const std::string& reply, const std::string& server,
                    const std::optional<std::string>& remote_host = std::nullopt);
  // The "Delayed" lines carry the next hop's own reply (`diagnostic`); the
  // delay notice gives `delay_text`.
  void Defer(CEnvelope& envelope, const std::string& diagnostic, const std::string& delay_text,
             const std::string& server, const std::optional<std::string>& delay_remote_host);
  void Delivered(CEnvelope& envelope);
  void PartlyDelivered(CEnvelope& envelope, const ESMTPMixed& failure);
  void Settle(CEnvelope& envelope, const DeliveryOutcome& outcome);
  // Runs one step of the state machine.
  void Step(int state);
  void StepService();
  void StepConnect();
  void StepSend();
  void StepNoop();
  void StepPreQuit();
  void StepLogout();
  void StepClose();
  void StepRequeue();
  void Login();
  // socket() failed with `error` for the connection to host_: logged as the
  // process's own failure (through local_failures when set).
  void ReportLocalFailure(const std::string& id, int error);
  void OnLoginFailure(std::exception_ptr failure);
  // `reused`: the connection carried an envelope before this one.
  void OnDeliveryFailure(std::exception_ptr failure, bool reused);
  // Closes the connection to the next hop, if one is open.
  void CloseConnection();
  // After an envelope the session is done with: the next one held, else
  // the linger for more.
  void GoOnWithTheSession();
  // The envelope's data file is damaged (`why`, EDamagedData): it goes to
  // the queue's corrupt folder, or waits when it cannot.
  void SetAsideDamaged(CEnvelope& envelope, const std::string& why);

  // Under the queue lock: the envelope handed over last becomes the current
  // one. False when none is queued.
  bool TakeEnvelope();
  // Applies action to the current envelope and to every queued one (taken
  // from the back), then enters next_state before the queue lock is released.
  template <typename Action>
  void ForEachHeld(Action action, int next_state);
  // An envelope let go untried goes back to esToSend (through the outcome
  // owner); never throws.
  void GiveBack(CEnvelope& envelope);
  // Tells the Send manager that this worker can take more envelopes.
  void WakeManager();
  // After an unexpected exception: every envelope held goes back to esToSend.
  void Abandon();
  std::optional<std::string> PeerHost() const;

  CEvent handover_{false};
  std::deque<CEnvelope> envelopes_;
  RecursiveMutex queue_lock_;
  CTCPRemote remote_;
  CSMTPProtocol protocol_;
  int send_state_ = ssIdle;
  RecursiveMutex state_lock_;
  std::string domain_;
  std::string host_;
  CSendSettings settings_;
  std::unique_ptr<CDynamicResolver> resolver_;

  CEnvelope current_;
  int wait_ms_ = 0;
  int last_connect_ = 0;
  bool connected_ = false;
  // The open connection carried an envelope already: a next hop may have
  // closed it while it waited for the next one.
  bool connection_used_ = false;
  bool abandoned_ = false;  // guarded by queue_lock_
  std::atomic<bool> stop_requested_{false};
  // When the running step began (monotonic milliseconds).
  std::atomic<int64_t> step_started_ms_{0};
};
