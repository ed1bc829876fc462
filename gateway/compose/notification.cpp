// The notifications to the administrator, the sender and the recipients:
// their templates, values and statistics.
#include "gateway/compose/notification.h"

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/compose/builtin_templates.h"
#include "gateway/compose/notify_message.h"
#include "gateway/compose/template_values.h"
#include "gateway/mime/mail_date.h"
#include "gateway/queue/envelope.h"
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
                    const vorn::lang_context& context, vorn::expanded_text& text) {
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

const char* NotificationWord(int kind) { return RowOf(kind).word; }

NotificationOutcome QueueNotification(const NotificationRequest& request, const NotificationOrigin& origin,
                                      CQueue* queue, PendingEnvelopes* pending) {
  const KindRow row = RowOf(request.kind);
  const CEnvelope& received = request.received;
  const std::string received_id = received.GetId();
  CNotifyMessage message(queue);
  if (pending) message.HoldIn(pending);
  if (!CreateNotification(message, request.recipients)) {
    return {NotificationOutcome::kNotMade, message.Error(), std::string()};
  }
  vorn::lang_context context(request.group_context);
  context.parent = nullptr;
  if (origin.trace_info) context.add_child(vorn::lang_context("TRACE_INFO", "TRUE"));
  context.var("DATE") = CLocalTime().FormatMailDate();
  context.var("SENDER") = origin.sender;
  // Values from the received message never end or start a line of the
  // notification, least of all one of its header.
  context.var("ORIG_SENDER") = ReplaceControlCharacters(received.GetSender());
  context.var("FROM_IP") = ReplaceControlCharacters(received.GetClientAddress());
  context.var("ORIG_MESSAGE_ID") = ReplaceControlCharacters(received.GetMessageId());
  context.var("ENVELOPE_ID") = message.GetEnvelopeId();
  context.var("HOSTNAME") = origin.host_name;
  context.var("PRODUCT_ID") = kProductId;
  context.add_child(vorn::lang_context("NOTIFY_TYPE", row.notify_type));
  for (const std::string& address : request.group_recipients) {
    const std::string recipient = ReplaceControlCharacters(address);
    vorn::lang_context node("RECIPIENT", recipient);
    node.var("RCPT_ADDR") = recipient;
    context.add_child(std::move(node));
  }
  // The notice declares UTF-8; what it lists of the message must be that.
  MakeValuesUtf8(context);
  // The two files a template may put in, beside the text: no value of the
  // message can name a file.
  context.set_file("SOURCEFILE", request.source_path);
  context.set_file("DESTINATIONFILE", request.destination_path);
  vorn::expanded_text text;
  if (!ExpandTemplate(request.template_text, row, received_id, context, text)) {
    LogMessage(kLogMessage, kLogChannelSystem, "%s: Notification cannot be created for %s.", received_id.c_str(),
               row.word);
    return {NotificationOutcome::kTemplateFault, 0, std::string()};
  }
  if (!message.InjectMessage(text)) {
    TraceMessage(5, "An error occured while sending notification.\n");
    LogMessage(kLogError, kLogChannelSystem, "NOTIFY: Cannot send notification message.");
    return {NotificationOutcome::kNotWritten, message.Error(), message.ErrorPath()};
  }
  LogMessage(kLogMessage, kLogChannelMessage, "%s: CREATED, from=<%s>, notify=<%s>, size=%d, nrcpt=%d, srcid=%s",
             message.GetEnvelopeId().c_str(), LineSafe(origin.sender).c_str(), row.word,
             static_cast<int>(message.GetSize()), static_cast<int>(request.recipients.size()), received_id.c_str());
  PostStatEvent(row.event, static_cast<int>(request.recipients.size()));
  return {};
}
