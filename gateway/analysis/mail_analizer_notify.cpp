// Notifications of the message analyzer: one message to the administrator,
// the sender or the recipients, built from the group's template.
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/envelope.h"
#include "gateway/generated/builtin_templates.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/mime/mail_date.h"
#include "gateway/generated/notify_message.h"
#include "gateway/generated/template_values.h"
#include "template/lang_error.h"

namespace {
struct KindRow {
  const char* word;
  const char* notify_type;
  StatId event;
  BuiltinTemplate builtin;
};

KindRow RowOf(int kind) {
  switch (kind) {
    case kNotifyAdmin:
      return {"admin", "ADMIN", StatId::kNotificationsForAdmin, BuiltinTemplate::kAdmin};
    case kNotifySender:
      return {"sender", "SENDER", StatId::kNotificationsForSender, BuiltinTemplate::kSender};
    default:
      return {"recipient", "RECIPIENT", StatId::kNotificationsForRecipients, BuiltinTemplate::kRecipient};
  }
}

constexpr char kProductId[] = "Talvanger Vestra. Version 5.0.50/RELEASE build #5\r\n";

std::string FileReference(const std::string& path) { return "[file://" + path + "]"; }

bool CreateNotification(CNotifyMessage& message, const std::vector<std::string>& recipients) {
  if (!recipients.empty() && message.Create(std::string(), recipients)) return true;
  TraceMessage(3, "An error occured while notification message creating\n");
  LogMessage(kLogError, kLogChannelSystem, "NOTIFY: Cannot create notification message.");
  return false;
}

// The notification's text; false for a template that cannot be expanded
// (a fault of the configuration, which no retry mends: logged). A template
// that writes nothing for this message gives way to the built-in text: no
// notice goes out empty.
bool ExpandTemplate(const std::string& template_text, const KindRow& row, const std::string& received_id,
                    const vorn::lang_context& context, std::string& text) {
  try {
    if (ExpandOrFallBack(template_text, row.builtin, context, text)) {
      LogMessage(kLogWarning, kLogChannelSystem,
                 "%s: Notification for %s: its template writes no text for this message; the built-in text is "
                 "sent instead.",
                 received_id.c_str(), row.word);
    }
    return true;
  } catch (const vorn::zum_lang_err& error) {
    TraceMessage(3, "ZUM_LANG: error in the notification template: %s\n", error.message());
    LogMessage(kLogError, kLogChannelSystem, "NOTIFY: Template parsing error: %s.", error.message());
  } catch (...) {
    TraceMessage(3, "ZUM_LANG: parsing error in a notification template.\n");
    LogMessage(kLogError, kLogChannelSystem, "NOTIFY: Template parsing error: unknown.");
  }
  return false;
}
}  // namespace

void CMailAnalizer::Notify(int kind, const CEnvelope& received, const std::vector<std::string>& notify_recipients,
                           const std::vector<std::string>& group_recipients, const vorn::lang_context& group_context,
                           const std::string& source_path, const std::string& destination_path,
                           const std::string& template_text) {
  if (notify_recipients.empty()) return;
  const KindRow row = RowOf(kind);
  const std::string received_id = received.GetId();
  if (notifications_queued_before_) {
    LogMessage(kLogNotice, kLogChannelMessage,
               "%s: Notification for %s not queued again: it was queued before the daemon restarted.",
               received_id.c_str(), row.word);
    return;
  }
  CNotifyMessage message(queue_);
  // Held with the analysis, so that a retried analysis does not notify twice.
  if (pending_) message.HoldIn(pending_.get());
  // A notification that cannot be made fails the analysis, which is made
  // again: no notification is lost to a full disk or a missing descriptor.
  const std::string what = std::string("the notification for ") + row.word;
  if (!CreateNotification(message, notify_recipients)) {
    NoteLocalFailure("make", what, std::string(), message.Error());
    return;
  }
  vorn::lang_context context(group_context);
  context.parent = nullptr;
  if (trace_info_) context.add_child(vorn::lang_context("TRACE_INFO", "TRUE"));
  context.var("DATE") = CLocalTime().FormatMailDate();
  context.var("SENDER") = notify_sender_;
  // Values from the received message never end or start a line of the
  // notification, least of all one of its header.
  context.var("ORIG_SENDER") = ReplaceControlCharacters(received.GetSender());
  context.var("FROM_IP") = ReplaceControlCharacters(received.GetClientAddress());
  context.var("ORIG_MESSAGE_ID") = ReplaceControlCharacters(received.GetMessageId());
  context.var("ENVELOPE_ID") = message.GetEnvelopeId();
  context.var("HOSTNAME") = host_name_;
  context.var("PRODUCT_ID") = kProductId;
  context.add_child(vorn::lang_context("NOTIFY_TYPE", row.notify_type));
  for (const std::string& address : group_recipients) {
    const std::string recipient = ReplaceControlCharacters(address);
    vorn::lang_context node("RECIPIENT", recipient);
    node.var("RCPT_ADDR") = recipient;
    context.add_child(std::move(node));
  }
  // The notice declares UTF-8; what it lists of the message must be that.
  MakeValuesUtf8(context);
  // File references stay as they are: they name the files to put in.
  context.var("SOURCEFILE") = FileReference(source_path);
  context.var("DESTINATIONFILE") = FileReference(destination_path);
  std::string text;
  if (!ExpandTemplate(template_text, row, received_id, context, text)) {
    LogMessage(kLogMessage, kLogChannelSystem, "%s: Notification cannot be created for %s.", received_id.c_str(),
               row.word);
    return;
  }
  if (!message.InjectMessage(text, {source_path, destination_path})) {
    TraceMessage(5, "An error occured while sending notification.\n");
    LogMessage(kLogError, kLogChannelSystem, "NOTIFY: Cannot send notification message.");
    NoteLocalFailure("write", what, message.ErrorPath(), message.Error());
    return;
  }
  LogMessage(kLogMessage, kLogChannelMessage, "%s: CREATED, from=<%s>, notify=<%s>, size=%d, nrcpt=%d, srcid=%s",
             message.GetEnvelopeId().c_str(), LineSafe(notify_sender_).c_str(), row.word,
             static_cast<int>(message.GetSize()), static_cast<int>(notify_recipients.size()), received_id.c_str());
  PostStatEvent(row.event, static_cast<int>(notify_recipients.size()));
}
