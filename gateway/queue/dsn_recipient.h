#pragma once
// One recipient of a delivery status notification and the kinds of such
// notifications: what a DSN reports, and what an envelope keeps of a report
// it still owes its sender (CEnvelope::OwedReports).
#include <string>

// DSN kinds.
enum : int { kDsnFailed = 0, kDsnDelayed = 1, kDsnDelivered = 2, kDsnRelayed = 3 };

// One reported recipient.
struct dsn_recipient_t {
  std::string address;
  std::string orcpt;
  int kind = kDsnFailed;
  std::string status;  // enhanced status code ("5.1.1"), or empty
  std::string diagnostic;
  std::string remote_host;

  bool operator==(const dsn_recipient_t&) const = default;
};
