// Notifications of the message analyzer: whether one goes out, and what a
// notification that cannot be made does to the analysis. The message itself
// is built by gateway/compose (notification.h).
#include "gateway/analysis/mail_analizer.h"
#include "gateway/core/log.h"
#include "gateway/compose/notification.h"
#include "gateway/queue/envelope.h"

void CMailAnalizer::Notify(int kind, const CEnvelope& received, const std::vector<std::string>& notify_recipients,
                           const std::vector<std::string>& group_recipients, const vorn::lang_context& group_context,
                           const std::string& source_path, const std::string& destination_path,
                           const std::string& template_text) {
  if (notify_recipients.empty()) return;
  const char* word = NotificationWord(kind);
  if (notifications_queued_before_) {
    LogMessage(kLogNotice, kLogChannelMessage,
               "%s: Notification for %s not queued again: it was queued before the daemon restarted.",
               received.GetId().c_str(), word);
    return;
  }
  // Held with the analysis, so that a retried analysis does not notify twice.
  const NotificationOutcome outcome =
      QueueNotification({kind, received, notify_recipients, group_recipients, group_context, source_path,
                         destination_path, template_text},
                        {notify_sender_, host_name_, trace_info_}, queue_, pending_.get());
  // A notification that cannot be made fails the analysis, which is made
  // again: no notification is lost to a full disk or a missing descriptor.
  const std::string what = std::string("the notification for ") + word;
  if (outcome.result == NotificationOutcome::kNotMade) NoteLocalFailure("make", what, outcome.path, outcome.error);
  if (outcome.result == NotificationOutcome::kNotWritten) NoteLocalFailure("write", what, outcome.path, outcome.error);
}
