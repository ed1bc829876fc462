// The Antivirus manager: claims due envelopes in esToCheck for the analysis
// workers and remakes the pool at each load of the configuration.
#include "gateway/daemon/av_manager.h"

#include "gateway/daemon/claim_for_workers.h"
#include "gateway/daemon/data_component.h"
#include "gateway/daemon/send_manager.h"
#include "gateway/daemon/temp_folder.h"
#include "gateway/core/log.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/queue.h"

CAvManager::CAvManager(CDataComponent* component, CBasicAVManager* engine)
    : QueuePollManager(component, esToCheck), engine_(engine) {
  // An envelope whose failed analysis waits out its back-off stays in
  // esToCheck, and the pass goes on to those that are due.
  scan_take_ = CMailAnalizer::IsAnalysisDue;
}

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
    settings.temp_folder = DaemonTempFolder();
    settings.trace_info = config->PrependReceived;
    settings.stat_target = config->AVStatistics;
  }
  settings.schedule = GetDataComponent()->GetRetrySchedule();
  settings.reports = std::make_shared<const CSendSettings>(CurrentSendSettings(*GetDataComponent()));
  // Before the workers make their folders: those of this process are kept.
  RemoveStaleAnalyzerFolders(settings.temp_folder);
  RestartPool(scan_count_, settings);
  SetReady(0);
}

void CAvManager::RestartPool(uint32_t count, const CAvSettings& settings) {
  settings_ = settings;
  pool_.Restart(count, settings_);
}

bool CAvManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  return ClaimForIdleWorkers(pool_, *queue_, list, esChecking, "EnvelopeID= %s, state=esChecking\n", handed_over_);
}
