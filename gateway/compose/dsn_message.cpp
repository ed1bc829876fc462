// The DSN's context from the reported recipients, its expansion, and its
// queuing with the null sender.
#include "gateway/compose/dsn_message.h"

#include <algorithm>
#include <string_view>

#include "gateway/compose/builtin_templates.h"
#include "gateway/core/log.h"
#include "gateway/mime/mail_date.h"
#include "template/lang_error.h"

namespace {
const std::string* Find(const DsnVariables& variables, const char* name) {
  const auto it = variables.find(name);
  return it == variables.end() ? nullptr : &it->second;
}

// True when the returned text has a byte above 127: the report must then
// not label that part 7-bit or us-ascii.
bool Holds8Bit(const std::string& message) {
  for (const char c : message) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

// An address as a report shows it: a control byte, which a quoted or
// escaped local part may hold, is "?" in the us-ascii text and in
// Final-Recipient, as Postfix writes it.
std::string ShownAddress(std::string address) {
  for (char& c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '?';
  }
  return address;
}

// A next hop's reply as a report shows it: cut after 2048 characters (as
// Postfix keeps no more of a reply) and folded at its blanks into lines that
// stay short after "Diagnostic-Code: smtp; " or the text part's indent, the
// next ones indented by four blanks, as Postfix folds it.
std::string FoldedDiagnostic(std::string text) {
  constexpr size_t kMaxDiagnostic = 2048;
  constexpr size_t kFirstWidth = 55;
  constexpr size_t kWidth = 74;
  if (text.size() > kMaxDiagnostic) {
    text.resize(kMaxDiagnostic);
    text += "...";
  }
  std::string folded;
  size_t column = 0;
  size_t width = kFirstWidth;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (column != 0 && column + 1 + word.size() > width) {
      folded += "\r\n    ";
      column = 0;
      width = kWidth;
    } else if (column != 0) {
      folded += ' ';
      ++column;
    }
    folded += word;
    column += word.size();
  }
  return folded;
}

vorn::lang_context Flag(const char* name, const std::string& value) {
  vorn::lang_context node(name, "TRUE");
  node.var(name) = value;
  return node;
}
}  // namespace

const char* DsnStatusName(int kind) {
  switch (kind) {
    case kDsnDelayed:
      return "DSN_DELAYED";
    case kDsnDelivered:
      return "DSN_DELIVERED";
    case kDsnRelayed:
      return "DSN_RELAYED";
    default:
      return "DSN_FAILED";
  }
}

CDSNMessage::CDSNMessage(CQueue* queue, int kind, bool trace_info, bool has_envid)
    : CNotifyMessage(queue), kind_(kind), trace_info_(trace_info), has_envid_(has_envid) {}

CDSNMessage::~CDSNMessage() = default;

bool CDSNMessage::Create(const std::string& template_text, const std::string& sender) {
  template_ = template_text;
  return CNotifyMessage::Create(std::string(), {sender});
}

vorn::lang_context CDSNMessage::BuildContext(const std::vector<dsn_recipient_t>& recipients,
                                             const DsnVariables& variables, const std::string& message_file) const {
  vorn::lang_context root("ZUM_LANGUAGE", "5.0");
  if (trace_info_) root.add_child(vorn::lang_context("TRACE_INFO", "TRUE"));
  const std::string* envid = Find(variables, "ENVID");
  if (has_envid_ && envid) root.add_child(Flag("ENVID", *envid));
  if (const std::string* type = Find(variables, "INITIAL_MSG_TYPE")) {
    vorn::lang_context returned("INITIAL_MSG_TYPE", *type);
    // A file's bytes are not known here: it may hold 8-bit bytes.
    const std::string* message = Find(variables, "MESSAGE");
    if (!message_file.empty() || (message && Holds8Bit(*message)))
      returned.add_child(vorn::lang_context("MESSAGE_8BIT", "TRUE"));
    root.add_child(std::move(returned));
  }
  const vorn::lang_context status("DSN_STATUS", DsnStatusName(kind_));
  root.add_child(vorn::lang_context(status));

  root.var("DATE") = CLocalTime().FormatMailDate();
  root.var("ENVELOPE_ID") = GetEnvelopeId();
  root.var("SENDER") = recipients_.empty() ? std::string() : ShownAddress(recipients_.front());
  for (const char* name : {"HOSTNAME", "POSTMASTER", "QUEUEDAYS", "MESSAGE", "ARRIVAL_DATE"}) {
    if (const std::string* value = Find(variables, name)) root.var(name) = *value;
  }
  if (!message_file.empty()) root.set_file("MESSAGE", message_file);

  for (const auto& entry : recipients) {
    const std::string address = ShownAddress(entry.address);
    vorn::lang_context recipient("RECIPIENT", address);
    recipient.var("RCPT_ADDR") = address;
    if (!entry.status.empty()) recipient.var("STATUS") = entry.status;
    recipient.add_child(vorn::lang_context(status));
    if (!entry.orcpt.empty()) recipient.add_child(Flag("ORCPT", entry.orcpt));
    if (!entry.diagnostic.empty()) recipient.add_child(Flag("DIAGNOSTIC", FoldedDiagnostic(entry.diagnostic)));
    if (!entry.remote_host.empty()) recipient.add_child(Flag("REMOTEHOST", entry.remote_host));
    root.add_child(std::move(recipient));
  }
  return root;
}

bool CDSNMessage::Send(const std::vector<dsn_recipient_t>& recipients, const DsnVariables& variables,
                       const std::string& message_file) {
  vorn::expanded_text text;
  try {
    const vorn::lang_context root = BuildContext(recipients, variables, message_file);
    // No report goes out empty: a template that writes nothing for this one
    // gives way to the built-in text.
    if (ExpandOrFallBack(template_, BuiltinTemplate::kDsn, root, text)) {
      LogMessage(kLogWarning, kLogChannelSystem,
                 "%s: DSN: the DSN template writes no text for this report; the built-in text is sent instead.",
                 GetEnvelopeId().c_str());
    }
  } catch (const vorn::zum_lang_err& error) {
    TraceMessage(5, "ZUM_LANG: error in the DSN template: %s\n", error.message());
    LogMessage(kLogError, kLogChannelSystem, "DSN: Template parsing error: %s.", error.message());
    return false;
  } catch (...) {
    TraceMessage(5, "%s", "ZUM_LANG: parsing error in the DSN template\n");
    LogMessage(kLogError, kLogChannelSystem, "%s", "DSN: Template parsing error: unknown.");
    return false;
  }
  if (InjectMessage(text)) return true;
  TraceMessage(5, "%s", "DSN: an error occured while sending.\n");
  LogMessage(kLogError, kLogChannelSystem, "%s", "DSN: Cannot send DSN message.");
  return false;
}
