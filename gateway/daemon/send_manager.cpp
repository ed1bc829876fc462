// The Send manager: has the outcome owner settle owed reports, then offers
// due envelopes to the delivery workers serving their domains.
#include "gateway/daemon/send_manager.h"

#include <memory>

#include "gateway/daemon/data_component.h"
#include "gateway/daemon/descriptor_budget.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/queue/queue.h"

// outcomes_ is null until the first settings are applied; until then this test skips nothing.
CSendManager::CSendManager(CDataComponent* component) : QueuePollManager(component, esToSend) {
  // An envelope whose owed-report wait could not be stored waits in memory.
  scan_skip_ = [this](const std::string& id) { return outcomes_ && outcomes_->OwedWaiting(id); };
}

// Joined here, while outcomes_ and pool_ still exist, because the manager's passes use both.
CSendManager::~CSendManager() { Join(); }

// The values are copied under the configuration lock, so the configuration fields agree with each
// other and can be used after the lock is released. The outcomes pointer is not set here either;
// RestartPool fills it in.
CSendSettings CurrentSendSettings(CDataComponent& component) {
  CSendSettings settings;
  ConfigGuard config(component);
  settings.host_name = config->Hostname;
  settings.postmaster = config->Postmaster;
  settings.queue_lifetime = static_cast<uint8_t>(config->MaximalQueueLifetime);
  settings.trace_info = config->PrependReceived;
  settings.outgoing_archive = config->OutgoingArchivePath;
  settings.unreachable_cache = component.GetUnreachableCache();
  settings.mx_cache = component.GetMXCache();
  settings.unresolved_cache = component.GetUnresolvedCache();
  settings.queue = component.GetQueue();
  settings.cache_periods = component.GetCachePeriods();
  settings.forward_routes = config->ForwardRoute;
  settings.dsn_on_relaying = config->DSNOnRelaying;
  settings.dsn_entire_message = config->DSNEntireMessage;
  settings.dsn_template = config->DSNTemplate;
  settings.listen_addresses = config->ListenOn;
  settings.read_timeout = static_cast<uint32_t>(config->ReadTimeout);
  settings.write_timeout = static_cast<uint32_t>(config->WriteTimeout);
  settings.initial_timeout = static_cast<uint32_t>(config->SendingInitialTimeout);
  settings.hello_timeout = static_cast<uint32_t>(config->SendingHelloTimeout);
  settings.mail_timeout = static_cast<uint32_t>(config->SendingMailTimeout);
  settings.rcpt_timeout = static_cast<uint32_t>(config->SendingRcptTimeout);
  settings.data_initiation_timeout = static_cast<uint32_t>(config->SendingDataInitiationTimeout);
  settings.data_termination_timeout = static_cast<uint32_t>(config->SendingDataTerminationTimeout);
  settings.quit_timeout = static_cast<uint32_t>(config->SendingQuitTimeout);
  return settings;
}

// Without a queue there is nothing to install into. The reporter is given a copy of the settings
// as they are now, hence the new call at each load.
void InstallSetAsideReporter(CDataComponent& component) {
  CQueue* queue = component.GetQueue();
  if (queue != nullptr) InstallSetAsideReporter(*queue, CurrentSendSettings(component));
}

void CSendManager::ApplySettings() {
  CDataComponent& component = *GetDataComponent();
  CSendSettings settings = CurrentSendSettings(component);
  {
    ConfigGuard config(component);
    queue_ = component.GetQueue();
    // The outgoing limit is worked out from both session settings together, and the one result
    // sets both scan_count_ and the number of workers.
    scan_count_ = EffectiveSessionLimits(static_cast<uint32_t>(config->IncomingSessions),
                                         static_cast<uint32_t>(config->OutgoingSessions))
                      .outgoing;
    per_domain_limit_ = static_cast<uint32_t>(config->MaximalOutgoingSessionsPerHost);
  }
  settings.local_failures = &local_failures_;
  RestartPool(scan_count_, settings);
  SetReady(0);
}

// outcomes_ is made once and then updated in place, so its address, which the workers get through
// settings_, stays the same over a reload. It has to exist before the pool restarts with that
// pointer.
void CSendManager::RestartPool(uint32_t count, const CSendSettings& settings) {
  const RetrySchedule schedule = GetDataComponent()->GetRetrySchedule();
  if (outcomes_) {
    outcomes_->Apply(settings, schedule);
  } else {
    outcomes_ = std::make_unique<DeliveryOutcomes>(settings, schedule);
  }
  settings_ = settings;
  settings_.outcomes = outcomes_.get();
  pool_.Restart(count, settings_);
}

// False both when no worker is idle and when the one found declines. Unlike HandTo, this does not
// raise handed_over_; Offer does it after a success.
bool CSendManager::OfferToIdle(CEnvelope& envelope, const std::string& domain) {
  TraceMessage(kLogDetail, ">>> new_send_envelope= %s\n", envelope.GetId().c_str());
  CSendTask* worker = pool_.FindIdle();
  return worker && worker->AddEnvelope(envelope, domain);
}

void CSendManager::Offer(CEnvelope& envelope) {
  // An envelope that is not cleared for offering counts as handed over although no worker gets it.
  if (!outcomes_ || !outcomes_->SettleBeforeOffer(envelope)) {
    ++handed_over_;
    return;
  }
  // The first recipient's domain stands for the whole envelope.
  const auto parts = SplitMailAddress(envelope.GetRecipients().front().address);
  const std::string domain(parts->domain);
  std::vector<CSendTask*> serving;
  pool_.FindByKey(domain, serving);
  // Sessions waiting on a slow reply come last, behind a new session: an
  // envelope they take waits behind a peer that may be dripping its reply.
  std::vector<CSendTask*> slow;
  for (CSendTask* worker : serving) {
    if (worker->IsStalled()) continue;
    if (worker->AwaitsSlowReply()) {
      slow.push_back(worker);
      continue;
    }
    if (HandTo(*worker, envelope, domain)) return;
  }
  // serving includes stalled and slow sessions, so they use up the limit too. With a limit of 3,
  // one stalled and one slow session leave room for a new one (2 < 3); with a limit of 2 the
  // envelope goes on to the slow session. If nobody takes it, it is not counted and waits for a
  // later pass.
  if (serving.size() < per_domain_limit_ && OfferToIdle(envelope, domain)) {
    ++handed_over_;
    return;
  }
  for (CSendTask* worker : slow) {
    if (HandTo(*worker, envelope, domain)) return;
  }
}

bool CSendManager::HandTo(CSendTask& worker, CEnvelope& envelope, const std::string& domain) {
  if (!worker.AddEnvelope(envelope, domain)) return false;
  TraceMessage(kLogDetail, ">>> send_envelope= %s\n", envelope.GetId().c_str());
  ++handed_over_;
  return true;
}

void CSendManager::KeepPoolFull() {
  if (outcomes_) outcomes_->DropStaleWaits();
  pool_.Replenish(settings_);
  TakeBackFromStalled();
  local_failures_.Tick();
}

void CSendManager::TakeBackFromStalled() {
  pool_.ForEachRunning([](CSendTask* worker) {
    if (!worker->IsStalled()) return;
    const size_t taken = worker->GiveBackQueued();
    // A stalled worker with nothing queued is passed by silently, so the notice appears only when
    // envelopes really move.
    if (taken == 0) return;
    std::string domain;
    worker->GetStatus(domain);
    LogMessage(kLogNotice, kLogChannelSystem,
               "SEND: A session for %s makes no progress: %zu envelopes it held go to another session.", domain.c_str(),
               taken);
  });
}

// Offer gets a copy because it needs an envelope it may change. The list is emptied whether or not
// a worker took each one; an envelope nobody took is still in esToSend for a later scan. True
// means only that there was something to offer.
bool CSendManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  for (const CEnvelope& scanned : list) {
    CEnvelope copy(scanned);
    Offer(copy);
  }
  list.clear();
  return true;
}
