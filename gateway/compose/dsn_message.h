#pragma once
// A delivery status notification to the sender of a message: its text is the
// configured DSN template expanded against a context built from the reported
// recipients and the caller's variables, queued as a generated message with
// the null sender (so that a DSN never causes another DSN).
#include <map>
#include <string>
#include <vector>

#include "gateway/compose/notify_message.h"
#include "gateway/queue/dsn_recipient.h"
#include "template/lang_context.h"

using DsnVariables = std::map<std::string, std::string>;

// The DSN_STATUS value of a kind; any unknown kind reads as failed.
const char* DsnStatusName(int kind);

class CDSNMessage : public CNotifyMessage {
 public:
  CDSNMessage(CQueue* queue, int kind, bool trace_info, bool has_envid);
  ~CDSNMessage();

  // Keeps the template and makes the envelope: null sender, the reported
  // message's sender as the one recipient.
  bool Create(const std::string& template_text, const std::string& sender);
  // Expands the template and queues the result; message_file is the data
  // file whose bytes MESSAGE stands for (empty: MESSAGE is the text of the
  // variables). A reply or an ENVID holding "[file://" stays text.
  bool Send(const std::vector<dsn_recipient_t>& recipients, const DsnVariables& variables,
            const std::string& message_file);

  // The context Send expands the template against. Beyond the variables of
  // the notification context, ARRIVAL_DATE (when given) is a root variable,
  // and INITIAL_MSG_TYPE has a child MESSAGE_8BIT ("TRUE") when MESSAGE may
  // hold 8-bit bytes: the delivery report needs both. MESSAGE stands for
  // message_file when one is given (see Send).
  vorn::lang_context BuildContext(const std::vector<dsn_recipient_t>& recipients, const DsnVariables& variables,
                                  const std::string& message_file = std::string()) const;

 private:
  int kind_;
  std::string template_;
  bool trace_info_;
  bool has_envid_;
};
