// The 54 counters: their keys, how an event changes each, and the statistics
// file the control loop writes.
#include "gateway/core/statistics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "common/file_open.h"
#include "common/file_writer.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats_queue.h"

namespace {
// Turns queued events into counter changes, and the counters into a text file of key=value lines.
// Events wait in the shared queue until ApplyStatEvents drains them through Apply; DumpStatistics
// prints the counters as last applied, so events still queued are not in the file. Both hold
// StatLock throughout, as Counter and Apply take no lock themselves. One id indexes the counters
// and the key table alike, so the two must keep the same order.
constexpr int Id(StatId id) { return static_cast<int>(id); }
constexpr int kTimeInitialized = Id(StatId::kTimeInitialized);

// Slot 0 is null because ids start at 1. A key too many fails to compile, but one too few leaves a
// null pointer at the end, which DumpStatistics would join to a string.
constexpr const char* kKeys[kStatCount + 1] = {
    nullptr,
    "time_initialized=",
    "mta_received_messages=",
    "mta_received_bytes=",
    "mta_received_recipients=",
    "mta_sent_messages=",
    "mta_sent_bytes=",
    "mta_sent_recipients=",
    "mta_stored_messages_current=",
    "mta_incoming_connections_total=",
    "mta_incoming_connections_current=",
    "mta_incoming_connections_maximum=",
    "mta_incoming_connection_errors=",
    "mta_incoming_connections_refused_total=",
    "mta_incoming_connections_refused_for_relaying=",
    "mta_incoming_connections_refused_for_connections_limit=",
    "mta_incoming_connections_refused_for_connections_per_ip_limit=",
    "mta_outgoing_connections_total=",
    "mta_outgoing_connections_current=",
    "mta_outgoing_connections_maximum=",
    "mta_outgoing_connection_errors=",
    "mta_outgoing_connections_failed_total=",
    "mta_outgoing_connections_failed_through_cache=",
    "mta_routing_queries_total=",
    "mta_dns_queries_total=",
    "mta_dns_queries_through_cache=",
    "mta_dns_queries_failed=",
    "mta_receivings_refused_total=",
    "mta_receivings_refused_for_message_size_limit=",
    "mta_receivings_refused_for_session_size_limit=",
    "mta_receivings_refused_for_hops_limit=",
    "mta_receivings_refused_for_messages_per_session_limit=",
    "mta_sendings_failed_total=",
    "mta_sendings_failed_for_message_size_limit=",
    "mta_sendings_failed_for_8bitmime=",
    "mta_malformed_messages=",
    "mta_dsn_generated=",
    "antiviral_checking_sessions_current=",
    "antiviral_checking_sessions_maximum=",
    "antiviral_checked_objects_total=",
    "antiviral_checked_objects_infected=",
    "antiviral_checked_objects_disinfected=",
    "antiviral_checked_objects_suspicious=",
    "antiviral_checked_objects_protected=",
    "antiviral_checked_objects_filtered=",
    "antiviral_checked_objects_error=",
    "antiviral_checked_messages_total=",
    "antiviral_checked_messages_blocked=",
    "antiviral_checked_messages_modified=",
    "antiviral_notifications_generated_for_sender=",
    "antiviral_notifications_generated_for_recipients=",
    "antiviral_notifications_generated_for_admin=",
    "task_sender_running=",
    "task_receiver_running=",
    "task_antivirus_running=",
};

// The two byte totals may grow past 32 bits; Apply cuts the ordinary counters to 32.
bool Is64Bit(int id) { return id == Id(StatId::kReceivedBytes) || id == Id(StatId::kSentBytes); }

// The gauge whose peak a maximum id records, or 0 for an ordinary id.
int GaugeOfMaximum(int id) {
  switch (id) {
    case Id(StatId::kIncomingMaximum):
      return Id(StatId::kIncomingCurrent);
    case Id(StatId::kOutgoingMaximum):
      return Id(StatId::kOutgoingCurrent);
    case Id(StatId::kCheckingSessionsMaximum):
      return Id(StatId::kCheckingSessionsCurrent);
    default:
      // Zero can mean "none" because valid ids begin at 1, and it makes the test in Apply false.
      return 0;
  }
}

bool ValidId(int id) { return id >= 1 && id <= kStatCount; }
}  // namespace

uint64_t CStatistics::Counter(int id) const { return ValidId(id) ? counters_[id] : 0; }

void CStatistics::Apply(int id, int value) {
  if (!ValidId(id)) return;
  uint64_t& counter = counters_[id];
  if (Is64Bit(id)) {
    // Widening with the sign first lets a negative value subtract modulo 2^64: 100 plus -5 gives
    // 95.
    counter += static_cast<uint64_t>(static_cast<int64_t>(value));
    return;
  }
  if (const int gauge = GaugeOfMaximum(id)) {
    // The event's own value is ignored: the peak is compared with the gauge as it stands now. The
    // gauge's event must therefore be queued before the maximum's. A gauge of 7 lifts a peak of 5
    // to 7, and a later fall to 3 leaves it at 7.
    counter = std::max(counter, counters_[gauge]);
    return;
  }
  // Increases take the common path below. The value is widened before it is negated, since the
  // negative of the lowest int does not fit an int. With 3 stored, -2 gives 1 and -5 gives 0.
  if (id == Id(StatId::kStoredMessages) && value < 0) {
    // A stored-message count cannot go below zero, whatever arrives.
    const uint64_t decrease = static_cast<uint64_t>(-static_cast<int64_t>(value));
    counter = decrease >= counter ? 0 : counter - decrease;
    return;
  }
  // The sum is kept modulo 2^32, so -1 is added as 4294967295 and takes 5 to 4 once the cast drops
  // the carry.
  counter = static_cast<uint32_t>(counter + static_cast<uint32_t>(value));
}

void ApplyStatEvents(CStatistics& statistics) {
  // Held for the whole drain, so threads that post meanwhile wait until the queue is empty.
  std::lock_guard guard(StatLock());
  auto& queue = StatQueue();
  while (!queue.empty()) {
    // Copied, since pop_front destroys the element.
    const StatEvent event = queue.front();
    queue.pop_front();
    statistics.Apply(event.id, event.value);
  }
}

void DumpStatistics(CStatistics& statistics) {
  std::lock_guard guard(StatLock());
  FileWriter file(OpenGivenOutput(statistics.file_name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file.is_open()) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "Dumping statistics information failed, cannot open file.");
    return;
  }
  // The counter holds the start time as unsigned 32 bits; the cast restores the signed value. It
  // is 0 if no such event was applied yet.
  const auto initialized = static_cast<int32_t>(statistics.Counter(kTimeInitialized));
  file.Write(kKeys[kTimeInitialized] + std::to_string(initialized) + "\n");
  // This line has no counter behind it: a start at 1000 and a clock at 1600 give 600.
  file.Write("time_processing=" + std::to_string(static_cast<long>(NowTime() - initialized)) + "\n");
  for (int id = kTimeInitialized + 1; id <= kStatCount; ++id)
    file.Write(kKeys[id] + std::to_string(statistics.Counter(id)) + "\n");
  file.Close();
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Dumping statistics information completed.");
}
