#pragma once
// The record from which every delivery worker is made. The Send manager fills
// it under the component lock; each worker keeps its own copy, so a running
// worker never sees a configuration change.
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/retry_schedule.h"
#include "gateway/core/ttd_cache.h"
#include "gateway/smtp/listen_sockets.h"

class CQueue;
class DeliveryOutcomeSink;
class DnsBackend;
class FailureRunLog;

struct CSendSettings {
  std::string host_name;   // Hostname
  std::string postmaster;  // Postmaster
  // MaximalQueueLifetime, days (low byte)
  uint8_t queue_lifetime = RetrySchedule::kDefaultQueueLifetimeDays;
  bool trace_info = true;        // PrependReceived
  std::string outgoing_archive;  // OutgoingArchivePath, empty for none
  CTTDUnreachableCache* unreachable_cache = nullptr;
  CTTDMXCache* mx_cache = nullptr;
  CTTDUnresolvedCache* unresolved_cache = nullptr;
  CQueue* queue = nullptr;
  // Whom the workers hand their envelopes' outcomes to (not owned).
  DeliveryOutcomeSink* outcomes = nullptr;
  // Where a failure of this process's own (no descriptor left for a socket)
  // is logged, once for a run of them; null: each one is logged.
  FailureRunLog* local_failures = nullptr;
  // MX, unreachable and unresolved refresh periods, seconds.
  const uint16_t* cache_periods = nullptr;
  std::string resolver_name;  // always empty
  std::vector<std::string> forward_routes;
  bool dsn_on_relaying = false;
  bool dsn_entire_message = false;
  std::string dsn_template;            // the text of DSNTemplate
  ListenAddressList listen_addresses;  // ListenOn as configured
  uint32_t read_timeout = 120;
  uint32_t write_timeout = 120;
  uint32_t initial_timeout = 300;
  uint32_t hello_timeout = 300;
  uint32_t mail_timeout = 300;
  uint32_t rcpt_timeout = 300;
  uint32_t data_initiation_timeout = 600;
  uint32_t data_termination_timeout = 1800;
  uint32_t quit_timeout = 300;
  // Test seam: the DNS behind the resolver; null means the system resolver.
  DnsBackend* dns_backend = nullptr;
};
