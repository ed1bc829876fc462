/*
 * Takes envelopes that wait in "1" to idle checking workers, one for each. ApplySettings copies
 * what the workers need out of the configuration and restarts the pool with it; the base class's
 * Run then scans the queue and passes each batch to HandOver, which moves an envelope to "2"
 * before a worker sees it.
 */
#include "gateway/core/daemon/av_manager.h"

#include "gateway/core/daemon/data_component.h"
#include "gateway/core/log.h"
#include "gateway/mail/mail_analizer.h"
#include "gateway/mail/queue.h"

CAvManager::CAvManager(CDataComponent* component, CBasicAVManager* engine)
    : QueuePollManager(component, '1'), engine_(engine) {}

// Join belongs here: Run calls the virtual HandOver, which the base destructor could no longer
// reach.
CAvManager::~CAvManager() { Join(); }

void CAvManager::ApplySettings() {
  CAvSettings settings;
  {
    ConfigGuard config(*GetDataComponent());
    queue_ = GetDataComponent()->GetQueue();
    scan_count_ = static_cast<uint32_t>(config->AntiviralSessions);
    settings.host_name = config->Hostname;
    settings.notify_from = config->PolicySectionKeys.NotifyFromAddress.value;
    settings.scan_timeout = static_cast<uint32_t>(config->ScanTimeout);
    settings.groups = config->Groups;
    settings.queue = queue_;
    settings.scan_mail_bases = config->ScanMailBases;
    settings.scan_archives = config->ScanArchives;
    settings.cure = config->Cure;
    settings.engine = engine_;
    settings.temp_folder = "/tmp";
    settings.trace_info = config->PrependReceived;
    settings.stat_target = config->AVStatistics;
  }
  // Outside the guard's scope, so the configuration lock is not held while the pool restarts.
  RestartPool(scan_count_, settings);
  SetReady(0);
}

void CAvManager::RestartPool(uint32_t count, const CAvSettings& settings) {
  settings_ = settings;
  pool_.Restart(count, settings_);
}

bool CAvManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  bool found = false;
  size_t next = 0;
  while (next < list.size()) {
    // An envelope whose failed analysis waits out its back-off stays in "1".
    if (!CMailAnalizer::IsAnalysisDue(list[next])) {
      ++next;
      continue;
    }
    CAvTask* worker = pool_.FindIdle();
    found = worker != nullptr;
    // With one idle worker and three due envelopes, the first goes to "2" and the second ends the
    // loop; the result is false, so Run lengthens its wait.
    if (!found) break;
    auto copy = std::make_unique<CEnvelope>(list[next]);
    if (queue_->ChangeEnvelopeState(*copy, '2')) {
      TraceMessage(kLogDetail, "EnvelopeID= %s, state=esChecking\n", copy->GetId().c_str());
      worker->AssignEnvelope(std::move(copy));
      ++handed_over_;
    }
    ++next;
  }
  list.clear();
  return found;
}
