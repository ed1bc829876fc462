#pragma once
// The frame of an SMTP server session: the session loop that reads command
// lines, dispatches them through the concrete server's command table and
// turns every SMTP exception into a reply, a log line and either the next
// command or the end of the session. The queue and the penalty counters it
// uses have headers of their own.
#include <strings.h>

#include <memory>
#include <string>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/mail/envelope.h"
#include "gateway/smtp/queue_helper.h"
#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/smtp_penalty.h"
#include "gateway/smtp/socket_helper.h"

// The server side of a protocol session.
class CServer : public CQueueHelper {
 public:
  // Runs one whole session on the connected socket.
  virtual void Serve() = 0;
};

// One row of a server's command table; the table ends with a null verb.
template <class T>
struct SMTPCommand {
  const char* verb;
  void (T::*handler)(const std::string& arguments);
};

template <class T>
class CSMTPBaseServer : public CSocketHelper, public CServer {
 public:
  CSMTPBaseServer() { m_penalty.sleeper = PenaltySleep; }
  ~CSMTPBaseServer() override = default;

  void Serve() override;
  void Dispatch(const std::string& verb, const std::string& arguments);

  // Sends the exception's reply text; never throws.
  virtual void InformClient(const ESMTPException& e);
  // Abandons the open envelope; the concrete server knows how.
  virtual void DropEnvelope() {}
  // prefix carries the code and its separator ("220 ", "250-").
  virtual void Reply(const std::string& prefix, const std::string& text) {
    Send(prefix + GetHostName() + " " + text + "\r\n");
  }
  virtual void ReplyOK() { Send("250 2.1.0 OK\r\n"); }

  const std::string& ClientAddress() const { return m_client_address; }
  const std::string& ClientName() const { return m_helo_name; }
  void SetClientAddress(const char* address) { m_client_address = address ? address : ""; }
  void SetRefuseMode(int mode) { m_refuse_mode = mode; }
  int GetRefuseMode() const { return m_refuse_mode; }

  CSMTPPenalty& Penalty() { return m_penalty; }
  // Shorter receive slices let tests see stop requests and time-outs fast.
  void SetReceiveSliceMs(int ms) { SetReadSliceMs(ms); }

 protected:
  std::unique_ptr<CEnvelope> m_envelope;
  std::string m_client_address;
  std::string m_helo_name;
  int m_refuse_mode = 0;
  CSMTPPenalty m_penalty;

 private:
  // Splits and dispatches one command line.
  void HandleLine(std::string line);
  void LogClientError(const std::string& text);
  void LogUnknownError();
};

// ---------------------------------------------------------------------------

template <class T>
void CSMTPBaseServer<T>::Serve() {
  try {
    if (m_refuse_mode == 2) {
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
      LogMessage(kLogNotice, kLogChannelSession, "RECEIVE: client %s[%s] looks like DoS attacker, connection closed.", m_helo_name.c_str(),
                 m_client_address.c_str());
      DropEnvelope();
      return;
    } catch (const ESMTP500& e) {
      InformClient(e);
      DropEnvelope();
    } catch (const ESMTPError& e) {
      InformClient(e);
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
  Dispatch(verb, arguments);
}

template <class T>
void CSMTPBaseServer<T>::Dispatch(const std::string& verb, const std::string& arguments) {
  for (const SMTPCommand<T>* row = T::kCommands; row->verb; ++row) {
    if (strcasecmp(row->verb, verb.c_str()) == 0) {
      (static_cast<T*>(this)->*row->handler)(arguments);
      return;
    }
  }
  m_penalty.Hit(CSMTPPenalty::kUnknown);
  throw ESMTPError(500, "5.5.1", "Syntax error, command unrecognized");
}

template <class T>
void CSMTPBaseServer<T>::InformClient(const ESMTPException& e) {
  try {
    const std::string text = e.ReplyText();
    LogMessage(kLogDebug, kLogChannelSession, "RECEIVE: client %s[%s] was informed: %s", m_helo_name.c_str(), m_client_address.c_str(),
               text.c_str());
    Send(text + "\r\n");
  } catch (...) {
    PostStatEvent(StatId::kIncomingErrors, 1);
  }
}

template <class T>
void CSMTPBaseServer<T>::LogClientError(const std::string& text) {
  if (m_envelope) {
    LogMessage(kLogNotice, kLogChannelSession, "%s: RECEIVE: client %s[%s] error: %s", m_envelope->GetId().c_str(), m_helo_name.c_str(),
               m_client_address.c_str(), text.c_str());
  } else {
    LogMessage(kLogNotice, kLogChannelSession, "RECEIVE: client %s[%s] error: %s", m_helo_name.c_str(), m_client_address.c_str(),
               text.c_str());
  }
}

template <class T>
void CSMTPBaseServer<T>::LogUnknownError() {
  if (m_envelope) {
    LogMessage(kLogError, kLogChannelSession, "%s: RECEIVE: client %s[%s] error: Unknown error while receiving.",
               m_envelope->GetId().c_str(), m_helo_name.c_str(), m_client_address.c_str());
  } else {
    LogMessage(kLogError, kLogChannelSession, "RECEIVE: client %s[%s] error: Unknown error while receiving.", m_helo_name.c_str(),
               m_client_address.c_str());
  }
}
