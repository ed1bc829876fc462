#include "gateway/smtp/send_task.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "gateway/core/addr.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"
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

}  // namespace

CSendTask::CSendTask(const CSendSettings& settings) : m_settings(settings) {
  m_remote.SetTimeouts(static_cast<int>(m_settings.read_timeout), static_cast<int>(m_settings.write_timeout));
  m_resolver =
      std::make_unique<CDynamicResolver>(m_settings.resolver_name, m_settings.forward_routes, m_settings.mx_cache,
                                         m_settings.unresolved_cache, m_settings.dns_backend);
}

CSendTask::~CSendTask() { Stop(); }

uint16_t CSendTask::MinBackoff() const { return m_settings.backoff_times ? m_settings.backoff_times[0] : 1800; }
uint16_t CSendTask::MaxBackoff() const { return m_settings.backoff_times ? m_settings.backoff_times[1] : 21600; }
uint8_t CSendTask::LifetimeDays() const {
  return static_cast<uint8_t>(m_settings.backoff_times ? m_settings.backoff_times[2] & 0xFF : 5);
}

std::optional<std::string> CSendTask::PeerHost() const {
  if (m_protocol.PeerReply()) return m_host;
  return std::nullopt;
}

// ------------------------------------------------------------ hand-over

bool CSendTask::AddEnvelope(CEnvelope& envelope, const std::string& key) {
  std::lock_guard lock(m_queue_lock);
  if (!IsRunning() || m_abandoned || m_stop_requested) return false;
  if (m_envelopes.size() >= kMaxHeld) return false;
  const int state = GetSendState();
  if (state == ssPreQuit || state == ssLogout) return false;
  if (!m_settings.queue->ChangeEnvelopeState(envelope, esSending)) return false;
  std::string status;
  GetStatus(status);
  if (GetSendState() == ssIdle) {
    m_step_started_ms = NowMonotonicMs();
    SetSendState(ssService);
  }
  m_envelopes.push_back(envelope);
  // A worker that serves a key already takes the envelope itself; the event
  // also ends its linger at once.
  if (status.empty()) SetStatus(key);
  m_handover.Set();
  return true;
}

bool CSendTask::IsStalled() {
  const int state = GetSendState();
  if (state == ssIdle || state == ssNoop) return false;
  return StalledAt(NowMonotonicMs(), m_step_started_ms.load(), m_protocol.LastProgressMs());
}

size_t CSendTask::GiveBackQueued() {
  std::deque<CEnvelope> held;
  {
    std::lock_guard lock(m_queue_lock);
    held.swap(m_envelopes);
  }
  for (CEnvelope& envelope : held) RequeueQuietly(envelope);
  return held.size();
}

size_t CSendTask::QueuedEnvelopes() {
  std::lock_guard lock(m_queue_lock);
  return m_envelopes.size();
}

void CSendTask::SetSendState(int state) {
  std::lock_guard lock(m_state_lock);
  m_send_state = state;
  if (state == ssIdle) {
    SetStatus(std::string());
    WakeManager();
  } else if (state == ssPreQuit || state == ssLogout) {
    SetStatus(kBusyStatus);
  }
}

void CSendTask::WakeManager() {
  if (m_settings.queue) m_settings.queue->Wakeups().NotifyIdle(esToSend);
}

int CSendTask::GetSendState() {
  std::lock_guard lock(m_state_lock);
  return m_send_state;
}

void CSendTask::Requeue(CEnvelope& envelope) { m_settings.queue->ChangeEnvelopeState(envelope, esToSend); }

void CSendTask::RequeueQuietly(CEnvelope& envelope) {
  try {
    const char state = envelope.GetState();
    if (state != esFinished && state != esNone && state != esToSend) Requeue(envelope);
  } catch (...) {
    // The envelope stays in esSending until the queue's start-up recovery.
  }
}

bool CSendTask::TakeEnvelope() {
  std::lock_guard lock(m_queue_lock);
  if (m_envelopes.empty()) return false;
  m_current = std::move(m_envelopes.back());
  m_envelopes.pop_back();
  return true;
}

template <typename Action>
void CSendTask::ForEachHeld(Action action, int next_state) {
  // An envelope whose outcome could not be written goes back to esToSend rather
  // than stay in the queue of a worker that may next serve another domain.
  try {
    action(m_current);
  } catch (...) {
    RequeueQuietly(m_current);
  }
  std::lock_guard lock(m_queue_lock);
  while (!m_envelopes.empty()) {
    CEnvelope envelope = std::move(m_envelopes.back());
    m_envelopes.pop_back();
    try {
      action(envelope);
    } catch (...) {
      RequeueQuietly(envelope);
    }
  }
  SetSendState(next_state);
}

// ------------------------------------------------------------ thread

void CSendTask::Stop() {
  {
    std::lock_guard lock(m_queue_lock);
    m_stop_requested = true;
  }
  m_handover.Set();
  CTask::Stop();
}

bool CSendTask::WaitStop(int milliseconds) {
  const bool stop = CTask::WaitStop(m_stop_requested ? 0 : milliseconds);
  return stop || m_stop_requested;
}

void CSendTask::PrepareProtocol() {
  m_protocol.SetBufferSize(kBufferSize);
  m_protocol.SetHostName(m_settings.host_name);
  m_protocol.SetQueue(m_settings.queue);
  m_protocol.Init(static_cast<int>(m_settings.read_timeout), static_cast<int>(m_settings.write_timeout),
                  static_cast<int>(m_settings.initial_timeout), static_cast<int>(m_settings.hello_timeout),
                  static_cast<int>(m_settings.mail_timeout), static_cast<int>(m_settings.rcpt_timeout),
                  static_cast<int>(m_settings.data_initiation_timeout),
                  static_cast<int>(m_settings.data_termination_timeout), static_cast<int>(m_settings.quit_timeout));
}

int CSendTask::Run() {
  PrepareProtocol();
  TraceMessage(5, "%s", "@ Start send thread\n");
  m_wait_ms = 0;
  SetReady(0);
  SetStatus(std::string());
  try {
    for (;;) {
      if (m_stop_requested || !m_handover.Wait(-1)) {
        // Envelopes handed over just before the stop are in esSending and belong
        // to this worker: they go back to esToSend, never wait for the recovery.
        StepRequeue();
        TraceMessage(5, "%s", "@ Stop send thread\n");
        return 0;
      }
      for (;;) {
        // The linger ends early when an envelope is handed over.
        if (m_wait_ms > 0 && !m_stop_requested) m_handover.Wait(m_wait_ms);
        const bool stop = WaitStop(0);
        if (stop) SetSendState(GetSendState() <= ssConnect ? ssRequeue : ssLogout);
        const int state = GetSendState();
        m_step_started_ms = NowMonotonicMs();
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
  if (m_connected) {
    shutdown(m_protocol.GetSocket(), SHUT_RDWR);
    close(m_protocol.GetSocket());
    m_connected = false;
    PostStatEvent(StatId::kOutgoingCurrent, -1);
  }
  std::lock_guard lock(m_queue_lock);
  m_abandoned = true;
  RequeueQuietly(m_current);
  while (!m_envelopes.empty()) {
    RequeueQuietly(m_envelopes.back());
    m_envelopes.pop_back();
  }
  std::lock_guard state_lock(m_state_lock);
  m_send_state = ssIdle;
  SetStatus(kBusyStatus);
}

void CSendTask::Step(int state) {
  switch (state) {
    case ssIdle:
      m_domain.clear();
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
  m_domain.clear();
  {
    std::lock_guard lock(m_queue_lock);
    if (!TakeEnvelope()) {
      SetSendState(ssIdle);
      return;
    }
  }
  const auto& recipients = m_current.GetRecipients();
  const std::string address = recipients.empty() ? std::string() : recipients.front().address;
  TraceMessage(5, "Resolving: %s\n", address.c_str());
  LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Resolving MX-hosts of domain...", m_current.GetId().c_str());
  m_domain = m_resolver->Resolve(address, false);

  switch (m_resolver->GetState()) {
    case CResolver::kResolved:
      SetSendState(ssConnect);
      return;
    case CResolver::kTemporaryFailure:
      // The DNS could not answer: no proof that the domain is wrong.
      ForEachHeld([this](CEnvelope& e) { Defer(e, kTemporaryDns, kTemporaryDns, m_domain, m_domain); }, ssIdle);
      return;
    default:
      ForEachHeld([this](CEnvelope& e) { FailEnvelope(e, kCannotResolve, m_domain, m_domain); }, ssIdle);
      return;
  }
}

void CSendTask::StepConnect() {
  m_last_connect = 0;
  const std::string id = m_current.GetId();
  bool connected = false;
  const std::vector<addr_t> addresses = m_resolver->GetAddresses();
  // The cache lets a worker pass a dead next hop by for one that answers.
  // When every route is in it (a forward route's only host), they are tried
  // all the same: one failed connect must not hold all mail back for the
  // cache's period; the envelopes' own retry times pace the attempts.
  CTTDUnreachableCache* const cache = m_settings.unreachable_cache;
  const bool skip_cached =
      cache && std::any_of(addresses.begin(), addresses.end(), [cache](const addr_t& a) { return !cache->Contains(a); });
  for (const auto& address : addresses) {
    TraceMessage(5, "%s\n", "Connecting...");
    LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Connecting...", id.c_str());
    PostStatEvent(StatId::kOutgoingTotal, 1);
    PostStatEvent(StatId::kOutgoingCurrent, 1);
    PostStatEvent(StatId::kOutgoingMaximum, 1);
    if (skip_cached && cache->Contains(address)) {
      m_host = AddressText(address);
      TraceMessage(5, "Host is unreachable=%s (from cache)\n", m_host.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Host %s is unreachable (from cache).", id.c_str(),
                 m_host.c_str());
      PostStatEvent(StatId::kOutgoingFailed, 1);
      PostStatEvent(StatId::kOutgoingFailedThroughCache, 1);
      PostStatEvent(StatId::kOutgoingCurrent, -1);
      continue;
    }
    m_last_connect = m_remote.Connect(address, kConnectTimeout, m_settings.listen_addresses);
    m_host = AddressText(address);
    if (m_last_connect == CTCPRemote::kConnected) {
      if (cache) cache->Remove(address);
      connected = true;
      break;
    }
    if (m_last_connect == CTCPRemote::kLoop) {
      TraceMessage(5, "Loop detected for host %s\n", m_host.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Loop detected for host %s.", id.c_str(), m_host.c_str());
    } else {
      if (cache) {
        const time_t ttl = m_settings.cache_periods ? m_settings.cache_periods[1] : 1200;
        cache->Add(address, ttl, 0);
      }
      TraceMessage(5, "Unreachable host=%s, cached\n", m_host.c_str());
      LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Host %s is unreachable.", id.c_str(), m_host.c_str());
    }
    PostStatEvent(StatId::kOutgoingFailed, 1);
    PostStatEvent(StatId::kOutgoingCurrent, -1);
  }

  if (!connected) {
    LogMessage(kLogMessage, kLogChannelSystem, "SEND: Connection to all of %s MX-hosts failed.", m_domain.c_str());
    const bool loop = m_last_connect == CTCPRemote::kLoop;
    ForEachHeld(
        [this, loop](CEnvelope& e) {
          if (loop)
            FailEnvelope(e, kMailLoops, m_domain, m_domain);
          else
            Defer(e, kUnreachable, kServiceNotAvailable, m_domain, m_domain);
        },
        ssIdle);
    TraceMessage(5, "%s", "Connection failed\n");
    return;
  }

  m_connected = true;
  LogMessage(kLogNotice, kLogChannelSystem, "%s: SEND: Connection established to %s.", id.c_str(), m_host.c_str());
  try {
    TraceMessage(5, "Logining to host=%s\n", m_host.c_str());
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending envelope to %s...", id.c_str(), m_host.c_str());
    // Input left over from an earlier session must never be read as a reply.
    m_protocol.SetBufferSize(kBufferSize);
    m_protocol.Open(&m_remote);
    SetSendState(ssSend);
  } catch (...) {
    OnLoginFailure(std::current_exception());
  }
}

void CSendTask::OnLoginFailure(std::exception_ptr failure) {
  const std::string id = m_current.GetId();
  try {
    std::rethrow_exception(failure);
  } catch (const ESMTPTemp& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    Defer(m_current, e.Text(), e.Text(), m_domain, PeerHost().value_or(std::string()));
    TraceMessage(5, "Temporary fail to send envelope=%s\n", id.c_str());
    SetSendState(ssLogout);
  } catch (const ESMTPFatal& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    FailEnvelope(m_current, e.Text(), m_host, PeerHost());
    TraceMessage(5, "Fail to send envelope=%s\n", id.c_str());
    SetSendState(ssLogout);
  } catch (...) {
    PostStatEvent(StatId::kOutgoingErrors, 1);
    Defer(m_current, kCommunicationError, kCommunicationError, m_host, PeerHost());
    TraceMessage(5, "Fail to send envelope=%s\n", id.c_str());
    SetSendState(ssClose);
  }
}

void CSendTask::StepSend() {
  LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending data to %s...", m_current.GetId().c_str(),
             m_host.c_str());
  try {
    m_protocol.SendEnvelope(&m_current);
  } catch (...) {
    OnDeliveryFailure(std::current_exception());
    return;
  }
  Delivered(m_current);
  std::lock_guard lock(m_queue_lock);
  if (!TakeEnvelope()) {
    // A hand-over signalled while this session was sending is already
    // taken; only a later one may end the linger.
    m_handover.Wait(0);
    m_wait_ms = kLingerMs;
    SetSendState(ssNoop);
    WakeManager();
  }
}

void CSendTask::OnDeliveryFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ESMTPTemp& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    Defer(m_current, e.Text(), kCommunicationError, m_host, PeerHost());
    SetSendState(ssLogout);
  } catch (const ESMTPMixed& e) {
    PartlyDelivered(m_current, e);
    SetSendState(ssLogout);
  } catch (const ESMTPFatal& e) {
    PostStatEvent(StatId::kSendingsFailed, 1);
    FailEnvelope(m_current, e.Text(), m_host, PeerHost());
    SetSendState(ssLogout);
  } catch (...) {
    PostStatEvent(StatId::kOutgoingErrors, 1);
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: Sending data to %s failed due to a communication error.",
               m_current.GetId().c_str(), m_host.c_str());
    Defer(m_current, kCommunicationError, kCommunicationError, m_host, PeerHost());
    SetSendState(ssClose);
  }
}

void CSendTask::StepNoop() {
  m_wait_ms = 0;
  {
    std::lock_guard lock(m_queue_lock);
    SetSendState(TakeEnvelope() ? ssSend : ssPreQuit);
  }
  TraceMessage(5, "Noop finished for host=%s\n", m_host.c_str());
}

void CSendTask::StepPreQuit() {
  {
    std::lock_guard lock(m_queue_lock);
    std::string status;
    GetStatus(status);
    if (TakeEnvelope()) {
      SetSendState(ssSend);
      SetStatus(status);
    } else {
      SetSendState(ssLogout);
    }
  }
  TraceMessage(5, "PreQuit finished for host=%s\n", m_host.c_str());
}

void CSendTask::StepLogout() {
  SetSendState(ssLogout);
  if (m_connected) {
    LogMessage(kLogNotice, kLogChannelSystem, "SEND: Connection to %s closed.", m_host.c_str());
    try {
      m_protocol.Quit();
    } catch (...) {
      PostStatEvent(StatId::kOutgoingErrors, 1);
    }
    TraceMessage(5, "Logout from host=%s\n", m_host.c_str());
  }
  StepClose();
}

void CSendTask::StepClose() {
  SetSendState(ssClose);
  if (m_connected) {
    PostStatEvent(StatId::kOutgoingCurrent, -1);
    shutdown(m_protocol.GetSocket(), SHUT_RDWR);
    close(m_protocol.GetSocket());
    m_connected = false;
    TraceMessage(5, "%s", "Socket closed.\n");
  }
  StepRequeue();
}

void CSendTask::StepRequeue() {
  SetSendState(ssRequeue);
  RequeueQuietly(m_current);
  std::lock_guard lock(m_queue_lock);
  while (!m_envelopes.empty()) {
    RequeueQuietly(m_envelopes.back());
    m_envelopes.pop_back();
  }
  SetSendState(ssIdle);
}
