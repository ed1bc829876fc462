#pragma once
// The outcome of each way a delivery attempt ends, made from the envelope and
// what the next hop said; the delivery worker hands it to its owner
// (delivery_outcome.h) and changes nothing itself.
#include <optional>
#include <string>

#include "gateway/queue/envelope.h"
#include "gateway/smtp/delivery_outcome.h"

// The reply of an attempt that failed on this side (no descriptor, a data
// file that cannot be set aside).
inline constexpr char kLocalFailureText[] = "451 4.3.0 Local error in processing";

// Every recipient fails for good with `reply`; the report names
// `remote_host`, else `server`.
DeliveryOutcome FailedOutcome(const CEnvelope& envelope, const std::string& reply, const std::string& server,
                              const std::optional<std::string>& remote_host);
// Every recipient is put off: the log lines and the envelope's diagnostic
// give `diagnostic`, a delay notice gives `notice_text` and names
// `notice_host`.
DeliveryOutcome PutOffOutcome(const CEnvelope& envelope, const std::string& diagnostic, const std::string& notice_text,
                              const std::string& server, const std::optional<std::string>& notice_host);
// The next hop took every recipient with `reply`.
DeliveryOutcome DoneOutcome(const CEnvelope& envelope, const std::string& reply, const std::string& server,
                            bool peer_reports_success);
// The next hop turned some recipients away at RCPT TO (CRecipient::result 1
// for now, 2 for good, each with its own reply) and took the others, whose
// message text it answered with `last_reply`. `failure` is the reply of the
// whole attempt; `peer_host` names the next hop in reports once it answered.
DeliveryOutcome PartlyOutcome(const CEnvelope& envelope, const std::string& failure, const std::string& last_reply,
                              const std::string& server, const std::optional<std::string>& peer_host,
                              bool peer_reports_success);
