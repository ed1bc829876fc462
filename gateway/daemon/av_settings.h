#pragma once
// CAvSettings: what one anti-virus worker is made from. The Antivirus manager
// fills it under the component lock; each worker keeps its own copy, while
// the queue and the engine bridge are shared by pointer.
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/config/policy_group.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/smtp/send_settings.h"

class CBasicAVManager;
class CQueue;

struct CAvSettings {
  std::string host_name;      // Hostname
  std::string notify_from;    // NotifyFromAddress of "vestra.policy"
  uint32_t scan_timeout = 0;  // ScanTimeout, seconds
  CPolicyGroupList groups;    // a copy of the configuration's groups
  CQueue* queue = nullptr;
  uint8_t scan_mail_bases = 1;        // ScanMailBases
  uint8_t scan_archives = 1;          // ScanArchives
  uint8_t cure = 0;                   // Cure
  CBasicAVManager* engine = nullptr;  // the top component's engine bridge
  std::string temp_folder;            // DaemonTempFolder()
  bool trace_info = true;             // PrependReceived
  std::string stat_target;            // AVStatistics
  RetrySchedule schedule;             // the back-off and queue lifetime of its waits
  // What the reports to the sender of a message that waits too long are
  // made with (the DSN settings); none: nobody is told.
  std::shared_ptr<const CSendSettings> reports;
};
