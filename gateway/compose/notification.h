#pragma once
// The anti-virus notifications: one message to the administrator, the sender
// or the recipients of a checked message, its text the group's template
// expanded against the message's values, queued as a generated message
// (notify_message.h). Whether a message is to be notified about, and what a
// failure does to its analysis, the analyzer decides.
#include <string>
#include <vector>

#include "template/lang_context.h"

class CEnvelope;
class CQueue;
class PendingEnvelopes;

// Notification kinds.
enum NotifyKind : int { kNotifySender = 0, kNotifyRecipient = 1, kNotifyAdmin = 2 };

// The kind's word in log lines: "admin", "sender" or "recipient".
const char* NotificationWord(int kind);

// What every notification of one analyzer shares.
struct NotificationOrigin {
  std::string sender;     // the envelope sender, and SENDER
  std::string host_name;  // HOSTNAME
  bool trace_info = false;
};

// One notification about a received message; it lives for the call only.
struct NotificationRequest {
  int kind;
  const CEnvelope& received;
  const std::vector<std::string>& recipients;        // whom it goes to (not empty)
  const std::vector<std::string>& group_recipients;  // listed as RECIPIENT nodes
  const vorn::lang_context& group_context;           // the group's template values
  const std::string& source_path;                    // SOURCEFILE
  const std::string& destination_path;               // DESTINATIONFILE
  const std::string& template_text;
};

struct NotificationOutcome {
  enum Result {
    kQueued,         // queued, or held with the analysis
    kTemplateFault,  // the template cannot be expanded: a fault of the
                     // configuration, logged, that no retry mends
    kNotMade,        // its envelope could not be made (error)
    kNotWritten,     // its data file could not be written (error, path)
  };
  Result result = kQueued;
  int error = 0;     // errno of the step that failed
  std::string path;  // the file it failed on; empty when none
};

// Builds the notification and queues it in esReadyToSplit, or hands it to
// pending (when given) to be stored with the rest of the analysis. Logs what
// became of it; nothing is queued unless it was written whole.
NotificationOutcome QueueNotification(const NotificationRequest& request, const NotificationOrigin& origin,
                                      CQueue* queue, PendingEnvelopes* pending);
