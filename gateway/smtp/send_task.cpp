// The delivery worker thread: its queue of envelopes for one domain, the
// session to the next hop, and the back-off it delivers by.
#include "gateway/smtp/send_task.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "gateway/core/addr.h"
#include "gateway/core/clock.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/attempt_outcomes.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {
constexpr int kConnectTimeout = 60;
constexpr int kLingerMs = 1500;
constexpr size_t kMaxHeld = 8;
constexpr unsigned kBufferSize = 8192;

constexpr char kCommunicationError[] = "421 4.4.1 Communication error";
constexpr char kCannotResolve[] = "554 5.1.2 Cannot resolve domain name";
constexpr char kTemporaryDns[] = "451 4.4.3 Temporary failure in name resolution";
constexpr char kMailLoops[] = "553 5.3.5 Mail loops back to me (MX problem?)";
constexpr char kUnreachable[] = "Destination host is unreachable";
constexpr char kServiceNotAvailable[] = "421 4.4.1 Service not available";

// The reply a failed conversation records, called while its exception is
// handled: a reply of the next hop refused for what it holds names why, in
// the log and in a delay report alike.
std::string CommunicationError() {
  try {
    throw;
  } catch (const ESMTP500_1&) {
    return std::string(kCommunicationError) + ": the reply has a line over 1000 characters";
  } catch (const ESMTP500_2&) {
    return std::string(kCommunicationError) + ": the reply holds a NUL character";
  } catch (const ESMTP500_3&) {
    return std::string(kCommunicationError) + ": the reply is no SMTP reply or is over 100 lines or 64 KB";
  } catch (...) {
    return kCommunicationError;
  }
}

}  // namespace

CSendTask::CSendTask(const CSendSettings& settings) : settings_(settings) {
  remote_.SetTimeouts(static_cast<int>(settings_.read_timeout), static_cast<int>(settings_.write_timeout));
  resolver_ = std::make_unique<CDynamicResolver>(settings_.resolver_name, settings_.forward_routes, settings_.mx_cache,
                                                 settings_.unresolved_cache, settings_.dns_backend);
}

CSendTask::~CSendTask() { Stop(); }

std::optional<std::string> CSendTask::PeerHost() const {
  if (protocol_.PeerReply()) return host_;
  return std::nullopt;
}

// ------------------------------------------------------------ hand-over

bool CSendTask::AddEnvelope(CEnvelope& envelope, const std::string& key) {
  std::lock_guard lock(queue_lock_);
  if (!IsRunning() || abandoned_ || stop_requested_) return false;
  if (envelopes_.size() >= kMaxHeld) return false;
  const int state = GetSendState();
  if (state == ssPreQuit || state == ssLogout) return false;
  if (settings_.outcomes == nullptr || !settings_.outcomes->Claim(envelope)) return false;
  std::string status;
  GetStatus(status);
  if (GetSendState() == ssIdle) {
    step_started_ms_ = NowMonotonicMs();
    SetSendState(ssService);
  }
  envelopes_.push_back(envelope);
  // A worker that serves a key already takes the envelope itself; the event
  // also ends its linger at once.
  if (status.empty()) SetStatus(key);
  handover_.Set();
  return true;
}

bool CSendTask::IsStalled() {
  const int state = GetSendState();
  if (state == ssIdle || state == ssNoop) return false;
  return StalledAt(NowMonotonicMs(), step_started_ms_.load(), protocol_.LastProgressMs(),
                   protocol_.ReplyWaitStartedMs());
}

bool CSendTask::AwaitsSlowReply() const { return SlowReplyAt(NowMonotonicMs(), protocol_.ReplyWaitStartedMs()); }

size_t CSendTask::GiveBackQueued() {
  std::deque<CEnvelope> held;
  {
    std::lock_guard lock(queue_lock_);
    held.swap(envelopes_);
  }
  for (CEnvelope& envelope : held) GiveBack(envelope);
  return held.size();
}

size_t CSendTask::QueuedEnvelopes() {
  std::lock_guard lock(queue_lock_);
  return envelopes_.size();
}

void CSendTask::SetSendState(int state) {
  std::lock_guard lock(state_lock_);
  send_state_ = state;
  if (state == ssIdle) {
    SetStatus(std::string());
    WakeManager();
  } else if (state == ssPreQuit || state == ssLogout) {
    SetStatus(kBusyStatus);
  }
}

void CSendTask::WakeManager() {
  if (settings_.queue) settings_.queue->Wakeups().NotifyIdle(esToSend);
}

int CSendTask::GetSendState() {
  std::lock_guard lock(state_lock_);
  return send_state_;
}

void CSendTask::GiveBack(CEnvelope& envelope) {
  try {
    settings_.outcomes->GiveBack(envelope);
  } catch (...) {
    // The envelope stays in esSending until the queue's start-up recovery.
  }
}

bool CSendTask::TakeEnvelope() {
  std::lock_guard lock(queue_lock_);
  if (envelopes_.empty()) return false;
  current_ = std::move(envelopes_.back());
  envelopes_.pop_back();
  return true;
}

template <typename Action>
void CSendTask::ForEachHeld(Action action, int next_state) {
  // An envelope whose outcome could not be written goes back to esToSend rather
  // than stay in the queue of a worker that may next serve another domain.
  try {
    action(current_);
  } catch (...) {
    GiveBack(current_);
  }
  std::lock_guard lock(queue_lock_);
  while (!envelopes_.empty()) {
    CEnvelope envelope = std::move(envelopes_.back());
    envelopes_.pop_back();
    try {
      action(envelope);
    } catch (...) {
      GiveBack(envelope);
    }
  }
  SetSendState(next_state);
}

// ------------------------------------------------------------ thread

void CSendTask::Stop() {
  {
    std::lock_guard lock(queue_lock_);
    stop_requested_ = true;
  }
  handover_.Set();
  CTask::Stop();
}

bool CSendTask::WaitStop(int milliseconds) {
  const bool stop = CTask::WaitStop(stop_requested_ ? 0 : milliseconds);
  return stop || stop_requested_;
}

void CSendTask::PrepareProtocol() {
  protocol_.SetBufferSize(kBufferSize);
  protocol_.SetHostName(settings_.host_name);
  protocol_.SetQueue(settings_.queue);
  protocol_.Init(static_cast<int>(settings_.read_timeout), static_cast<int>(settings_.write_timeout),
                 static_cast<int>(settings_.initial_timeout), static_cast<int>(settings_.hello_timeout),
                 static_cast<int>(settings_.mail_timeout), static_cast<int>(settings_.rcpt_timeout),
                 static_cast<int>(settings_.data_initiation_timeout),
                 static_cast<int>(settings_.data_termination_timeout), static_cast<int>(settings_.quit_timeout));
}

int CSendTask::Run() {
  PrepareProtocol();
  TraceMessage(5, "%s", "@ Start send thread\n");
  wait_ms_ = 0;
  SetReady(0);
  SetStatus(std::string());
  try {
    for (;;) {
      if (stop_requested_ || !handover_.Wait(-1)) {
        // Envelopes handed over just before the stop are in esSending and belong
        // to this worker: they go back to esToSend, never wait for the recovery.
        StepRequeue();
        TraceMessage(5, "%s", "@ Stop send thread\n");
        return 0;
      }
      for (;;) {
        // The linger ends early when an envelope is handed over.
        if (wait_ms_ > 0 && !stop_requested_) handover_.Wait(wait_ms_);
        const bool stop = WaitStop(0);
        if (stop) SetSendState(GetSendState() <= ssConnect ? ssRequeue : ssLogout);
        const int state = GetSendState();
        step_started_ms_ = NowMonotonicMs();
        Step(state);
        if (stop) {
          TraceMessage(5, "%s", "@ Stop send thread\n");
          return 0;
        }
        if (state == ssIdle) break;
      }
    }
  } catch (...) {
    Abandon();
    throw;
  }
}

void CSendTask::Abandon() {
  CloseConnection();
  std::lock_guard lock(queue_lock_);
  abandoned_ = true;
  GiveBack(current_);
  while (!envelopes_.empty()) {
    GiveBack(envelopes_.back());
    envelopes_.pop_back();
  }
  std::lock_guard state_lock(state_lock_);
  send_state_ = ssIdle;
  SetStatus(kBusyStatus);
}

void CSendTask::Step(int state) {
  switch (state) {
    case ssIdle:
      domain_.clear();
      TraceMessage(5, "%s", "@ Stop service send job.\n");
      return;
    case ssService:
      return StepService();
    case ssConnect:
      return StepConnect();
    case ssSend:
      return StepSend();
    case ssNoop:
      return StepNoop();
    case ssPreQuit:
      return StepPreQuit();
    case ssLogout:
      return StepLogout();
    case ssClose:
      return StepClose();
    case ssRequeue:
      return StepRequeue();
    default:
      SetSendState(ssIdle);
  }
}

void CSendTask::StepService() {
  TraceMessage(5, "%s", "@ Service send job.\n");
  domain_.clear();
  {
    std::lock_guard lock(queue_lock_);
    if (!TakeEnvelope()) {
      SetSendState(ssIdle);
      return;
    }
  }
  const auto& recipients = current_.GetRecipients();
  const std::string address = recipients.empty() ? std::string() : recipients.front().address;
  TraceMessage(5, "Resolving: %s\n", address.c_str());
  LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Resolving MX-hosts of domain...", current_.GetId().c_str());
  domain_ = resolver_->Resolve(address, false);

  switch (resolver_->GetState()) {
    case CResolver::kResolved:
      SetSendState(ssConnect);
      return;
    case CResolver::kTemporaryFailure:
      // The DNS could not answer: no proof that the domain is wrong.
      ForEachHeld([this](CEnvelope& e) { Defer(e, kTemporaryDns, kTemporaryDns, domain_, domain_); }, ssIdle);
      return;
    default:
      ForEachHeld([this](CEnvelope& e) { FailEnvelope(e, kCannotResolve, domain_, domain_); }, ssIdle);
      return;
  }
}

void CSendTask::StepConnect() {
  last_connect_ = 0;
  const std::string id = current_.GetId();
  bool connected = false;
  const std::vector<addr_t> addresses = resolver_->GetAddresses();
  // The cache lets a worker pass a dead next hop by for one that answers.
  // When every route is in it (a forward route's only host), they are tried
  // all the same: one failed connect must not hold all mail back for the
  // cache's period; the envelopes' own retry times pace the attempts.
  CTTDUnreachableCache* const cache = settings_.unreachable_cache;
  const bool skip_cached = cache && std::any_of(addresses.begin(), addresses.end(),
                                                [cache](const addr_t& a) { return !cache->Contains(a); });
  for (const auto& address : addresses) {
    TraceMessage(5, "%s\n", "Connecting...");
    LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Connecting...", id.c_str());
    PostStatEvent(StatId::kOutgoingTotal, 1);
    PostStatEvent(StatId::kOutgoingCurrent, 1);
    PostStatEvent(StatId::kOutgoingMaximum, 1);
    if (skip_cached && cache->Contains(address)) {
      host_ = AddressText(address);
      TraceMessage(5, "Host is unreachable=%s (from cache)\n", host_.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Host %s is unreachable (from cache).", id.c_str(),
                 host_.c_str());
      PostStatEvent(StatId::kOutgoingFailed, 1);
      PostStatEvent(StatId::kOutgoingFailedThroughCache, 1);
      PostStatEvent(StatId::kOutgoingCurrent, -1);
      continue;
    }
    last_connect_ = remote_.Connect(address, kConnectTimeout, settings_.listen_addresses);
    host_ = AddressText(address);
    if (last_connect_ == CTCPRemote::kConnected) {
      if (cache) cache->Remove(address);
      connected = true;
      break;
    }
    if (last_connect_ == CTCPRemote::kLocalFailure) {
      // The shortage is this process's own: it says nothing of the next
      // hop, which is not cached, and no other next hop would fare better.
      ReportLocalFailure(id, remote_.LocalError());
      PostStatEvent(StatId::kOutgoingFailed, 1);
      PostStatEvent(StatId::kOutgoingCurrent, -1);
      break;
    }
    if (last_connect_ == CTCPRemote::kLoop) {
      TraceMessage(5, "Loop detected for host %s\n", host_.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Loop detected for host %s.", id.c_str(), host_.c_str());
    } else {
      if (cache) {
        const time_t ttl = settings_.cache_periods ? settings_.cache_periods[1] : 1200;
        cache->Add(address, ttl, 0);
      }
      TraceMessage(5, "Unreachable host=%s, cached\n", host_.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Host %s is unreachable.", id.c_str(), host_.c_str());
    }
    PostStatEvent(StatId::kOutgoingFailed, 1);
    PostStatEvent(StatId::kOutgoingCurrent, -1);
  }

  if (!connected && last_connect_ == CTCPRemote::kLocalFailure) {
    ForEachHeld([this](CEnvelope& e) { Defer(e, kLocalFailureText, kLocalFailureText, domain_, domain_); }, ssIdle);
    return;
  }
  if (!connected) {
    LogMessage(kLogMessage, kLogChannelSystem, "SEND: Connection to all of %s MX-hosts failed.", domain_.c_str());
    const bool loop = last_connect_ == CTCPRemote::kLoop;
    ForEachHeld(
        [this, loop](CEnvelope& e) {
          if (loop)
            FailEnvelope(e, kMailLoops, domain_, domain_);
          else
            Defer(e, kUnreachable, kServiceNotAvailable, domain_, domain_);
        },
        ssIdle);
    TraceMessage(5, "%s", "Connection failed\n");
    return;
  }

  connected_ = true;
  connection_used_ = false;
  LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Connection established to %s.", id.c_str(), host_.c_str());
  try {
    TraceMessage(5, "Logining to host=%s\n", host_.c_str());
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending envelope to %s...", id.c_str(), host_.c_str());
    // Input left over from an earlier session must never be read as a reply.
    protocol_.SetBufferSize(kBufferSize);
    protocol_.Open(&remote_);
    SetSendState(ssSend);
  } catch (...) {
    OnLoginFailure(std::current_exception());
  }
}

void CSendTask::ReportLocalFailure(const std::string& id, int error) {
  // One line for a run of them, counted while it lasts, naming what ran out.
  const std::string what = "SEND: No descriptor left to connect to a next hop (" + DescriptorShortageText(error) + ")";
  const std::string line = id + ": SEND: Cannot connect to " + host_ + ": no socket (" + DescriptorShortageText(error) +
                           "); the host is not marked unreachable, the message is tried again later.";
  if (settings_.local_failures) {
    settings_.local_failures->Failed(what, line);
  } else {
    LogMessage(kLogError, kLogChannelSystem, "%s", line.c_str());
  }
}

void CSendTask::OnLoginFailure(std::exception_ptr failure) {
  const std::string id = current_.GetId();
  try {
    std::rethrow_exception(failure);
  } catch (const ESMTPTemp& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    Defer(current_, e.Text(), e.Text(), domain_, PeerHost().value_or(std::string()));
    TraceMessage(5, "Temporary fail to send envelope=%s\n", id.c_str());
    SetSendState(ssLogout);
  } catch (const ESMTPFatal& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    FailEnvelope(current_, e.Text(), host_, PeerHost());
    TraceMessage(5, "Fail to send envelope=%s\n", id.c_str());
    SetSendState(ssLogout);
  } catch (...) {
    PostStatEvent(StatId::kOutgoingErrors, 1);
    const std::string error = CommunicationError();
    Defer(current_, error, error, host_, PeerHost());
    TraceMessage(5, "Fail to send envelope=%s\n", id.c_str());
    SetSendState(ssClose);
  }
}

void CSendTask::StepSend() {
  LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending data to %s...", current_.GetId().c_str(),
             host_.c_str());
  const bool reused = connection_used_;
  try {
    protocol_.SendEnvelope(&current_);
  } catch (...) {
    OnDeliveryFailure(std::current_exception(), reused);
    return;
  }
  connection_used_ = true;
  Delivered(current_);
  GoOnWithTheSession();
}

void CSendTask::GoOnWithTheSession() {
  std::lock_guard lock(queue_lock_);
  if (!TakeEnvelope()) {
    // A hand-over signalled while this session was sending is already
    // taken; only a later one may end the linger.
    handover_.Wait(0);
    wait_ms_ = kLingerMs;
    SetSendState(ssNoop);
    WakeManager();
  }
}

void CSendTask::OnDeliveryFailure(std::exception_ptr failure, bool reused) {
  try {
    std::rethrow_exception(failure);
  } catch (const EDamagedData& e) {
    // Nothing of it reached the peer: the session goes on with the next.
    SetAsideDamaged(current_, e.Text());
    GoOnWithTheSession();
  } catch (const ESMTPTemp& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    Defer(current_, e.Text(), kCommunicationError, host_, PeerHost());
    SetSendState(ssLogout);
  } catch (const ESMTPMixed& e) {
    PartlyDelivered(current_, e);
    SetSendState(ssLogout);
  } catch (const ESMTPFatal& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    FailEnvelope(current_, e.Text(), host_, PeerHost());
    SetSendState(ssLogout);
  } catch (...) {
    PostStatEvent(StatId::kOutgoingErrors, 1);
    const std::string error = CommunicationError();
    if (reused && !protocol_.EnvelopeAnswered()) {
      // A next hop that restarted, or closed a connection idle too long for
      // it, never saw this envelope: it goes at once on a new connection
      // (whose own failures then count), not after its retry time.
      LogMessage(kLogNotice, kLogChannelSession,
                 "%s: SEND: Connection to %s was closed before it answered; sending again on a new connection.",
                 current_.GetId().c_str(), host_.c_str());
      CloseConnection();
      SetSendState(ssConnect);
      return;
    }
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending data to %s failed due to a communication error.",
               current_.GetId().c_str(), host_.c_str());
    Defer(current_, error, error, host_, PeerHost());
    SetSendState(ssClose);
  }
}

void CSendTask::StepNoop() {
  wait_ms_ = 0;
  {
    std::lock_guard lock(queue_lock_);
    SetSendState(TakeEnvelope() ? ssSend : ssPreQuit);
  }
  TraceMessage(5, "Noop finished for host=%s\n", host_.c_str());
}

void CSendTask::StepPreQuit() {
  {
    std::lock_guard lock(queue_lock_);
    std::string status;
    GetStatus(status);
    if (TakeEnvelope()) {
      SetSendState(ssSend);
      SetStatus(status);
    } else {
      SetSendState(ssLogout);
    }
  }
  TraceMessage(5, "PreQuit finished for host=%s\n", host_.c_str());
}

void CSendTask::StepLogout() {
  SetSendState(ssLogout);
  if (connected_) {
    LogMessage(kLogNotice, kLogChannelSystem, "SEND: Connection to %s closed.", host_.c_str());
    try {
      protocol_.Quit();
    } catch (...) {
      PostStatEvent(StatId::kOutgoingErrors, 1);
    }
    TraceMessage(5, "Logout from host=%s\n", host_.c_str());
  }
  StepClose();
}

void CSendTask::CloseConnection() {
  if (!connected_) return;
  PostStatEvent(StatId::kOutgoingCurrent, -1);
  shutdown(protocol_.GetSocket(), SHUT_RDWR);
  close(protocol_.GetSocket());
  connected_ = false;
  TraceMessage(5, "%s", "Socket closed.\n");
}

void CSendTask::StepClose() {
  SetSendState(ssClose);
  CloseConnection();
  StepRequeue();
}

void CSendTask::StepRequeue() {
  SetSendState(ssRequeue);
  GiveBack(current_);
  std::lock_guard lock(queue_lock_);
  while (!envelopes_.empty()) {
    GiveBack(envelopes_.back());
    envelopes_.pop_back();
  }
  SetSendState(ssIdle);
}
