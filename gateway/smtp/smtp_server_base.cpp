// The session loop of CSMTPBaseServer, instantiated for CSMTPServer, the one
// concrete server: reading command lines, dispatching them and turning every
// SMTP exception into a reply, a log line and the next step.
#include "gateway/smtp/smtp_server_base.h"

#include <strings.h>

#include <utility>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/smtp/smtp_server.h"

template <class T>
void CSMTPBaseServer<T>::Serve() {
  try {
    if (refuse_mode_ == 2) {
      Reply("554 ", "ESMTP do not accept messages");
    } else {
      Reply("220 ", "ESMTP");
    }
  } catch (...) {
    LogMessage(kLogError, kLogChannelSession, "%s", "RECEIVE: Cannot establish connection. Error: unknown.");
    PostStatEvent(StatId::kIncomingErrors, 1);
    return;
  }
  for (;;) {
    try {
      if (IsAborted()) throw EProtoBreak();
      HandleLine(ReadLine(false));
    } catch (const ESMTPDrop&) {
      DropEnvelope();
      ReplyOK();  // a failure here ends the session through the caller
    } catch (const ESMTPExit&) {
      return;
    } catch (const ESMTPError_421& e) {
      PostStatEvent(StatId::kIncomingErrors, 1);
      InformClient(e);
      LogRefusal(e);
      LogMessage(kLogNotice, kLogChannelSession, "RECEIVE: client %s[%s] looks like DoS attacker, connection closed.",
                 helo_name_.c_str(), client_address_.c_str());
      DropEnvelope();
      return;
    } catch (const ESMTP500& e) {
      // A bad line costs only itself: a command line is refused alone and
      // the transaction goes on (a pipelined batch keeps the recipients
      // around it); a bad line in the data has dropped its message already.
      InformClient(e);
      LogRefusal(e);
    } catch (const ESMTPError& e) {
      InformClient(e);
      // A message refused for its size; other refusals of commands log
      // their own line where they have one.
      if (e.Code() == 552) LogRefusal(e);
      refusal_logged_ = false;
    } catch (const ESockErr& e) {
      // The connection has failed: nothing is sent.
      PostStatEvent(StatId::kIncomingErrors, 1);
      LogClientError(e.ReplyText());
      DropEnvelope();
      return;
    } catch (const ESMTPException& e) {
      InformClient(e);
      PostStatEvent(StatId::kIncomingErrors, 1);
      LogClientError(e.ReplyText());
      DropEnvelope();
      return;
    } catch (...) {
      PostStatEvent(StatId::kIncomingErrors, 1);
      LogUnknownError();
      DropEnvelope();
      return;
    }
  }
}

template <class T>
void CSMTPBaseServer<T>::HandleLine(std::string line) {
  if (line.empty()) {
    InformClient(ESMTPError(500, "5.5.1", "Syntax error, command unrecognized"));
    return;
  }
  const size_t first = line.find_first_not_of(" \t");
  if (first != std::string::npos) {
    const size_t last = line.find_last_not_of(" \t");
    line = line.substr(first, last - first + 1);
  }
  const size_t blank = line.find(' ');
  const std::string verb = ToLowerString(blank == std::string::npos ? line : line.substr(0, blank));
  const std::string arguments = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  try {
    Dispatch(verb, arguments);
  } catch (const ESMTPRefusal& e) {
    // The reply does not say why; the log does, with the command as the
    // client gave it.
    LogRefusal(e, line + ": " + e.Why());
    refusal_logged_ = true;
    throw;
  }
}

template <class T>
void CSMTPBaseServer<T>::Dispatch(const std::string& verb, const std::string& arguments) {
  for (const SMTPCommand<T>* row = T::kCommands; row->verb; ++row) {
    if (strcasecmp(row->verb, verb.c_str()) == 0) {
      (static_cast<T*>(this)->*row->handler)(arguments);
      return;
    }
  }
  penalty_.Hit(CSMTPPenalty::kUnknown);
  throw ESMTPError(500, "5.5.1", "Syntax error, command unrecognized");
}

template <class T>
void CSMTPBaseServer<T>::InformClient(const ESMTPException& e) {
  try {
    const std::string text = e.ReplyText();
    LogMessage(kLogDebug, kLogChannelSession, "RECEIVE: client %s[%s] was informed: %s", helo_name_.c_str(),
               client_address_.c_str(), text.c_str());
    Send(text + "\r\n");
  } catch (...) {
    PostStatEvent(StatId::kIncomingErrors, 1);
  }
}

template <class T>
void CSMTPBaseServer<T>::LogRefusal(const ESMTPException& e, std::string_view why) {
  if (std::exchange(refusal_logged_, false)) return;
  std::string reply = ReplaceControlCharacters(e.ReplyText());
  if (!why.empty()) reply += " (" + ReplaceControlCharacters(why) + ")";
  const std::string client = ClientText();
  if (!envelope_) {
    LogMessage(kLogMessage, kLogChannelSession, "RECEIVE: Refused, client %s: %s", client.c_str(), reply.c_str());
    return;
  }
  LogMessage(kLogMessage, kLogChannelSession, "%s: RECEIVE: Refused, client %s, %s: %s", envelope_->GetId().c_str(),
             client.c_str(), EnvelopeText().c_str(), reply.c_str());
}

template <class T>
std::string CSMTPBaseServer<T>::ClientText() const {
  return ReplaceControlCharacters(helo_name_) + "[" + client_address_ + "]";
}

template <class T>
std::string CSMTPBaseServer<T>::EnvelopeText() const {
  if (!envelope_) return {};
  std::string recipients;
  for (const std::string& address : envelope_->GetRecipientAddresses()) {
    if (!recipients.empty()) recipients += ",";
    recipients += "<" + ReplaceControlCharacters(address) + ">";
  }
  return "from=<" + ReplaceControlCharacters(envelope_->GetSender()) +
         ">, to=" + (recipients.empty() ? "none" : recipients);
}

template <class T>
void CSMTPBaseServer<T>::LogClientError(const std::string& text) {
  if (envelope_) {
    LogMessage(kLogNotice, kLogChannelSession, "%s: RECEIVE: client %s[%s] error: %s", envelope_->GetId().c_str(),
               helo_name_.c_str(), client_address_.c_str(), text.c_str());
  } else {
    LogMessage(kLogNotice, kLogChannelSession, "RECEIVE: client %s[%s] error: %s", helo_name_.c_str(),
               client_address_.c_str(), text.c_str());
  }
}

template <class T>
void CSMTPBaseServer<T>::LogUnknownError() {
  if (envelope_) {
    LogMessage(kLogError, kLogChannelSession, "%s: RECEIVE: client %s[%s] error: Unknown error while receiving.",
               envelope_->GetId().c_str(), helo_name_.c_str(), client_address_.c_str());
  } else {
    LogMessage(kLogError, kLogChannelSession, "RECEIVE: client %s[%s] error: Unknown error while receiving.",
               helo_name_.c_str(), client_address_.c_str());
  }
}

template class CSMTPBaseServer<CSMTPServer>;
