#pragma once
// The frame of an SMTP server session: the session loop that reads command
// lines, dispatches them through the concrete server's command table and
// turns every SMTP exception into a reply, a log line and either the next
// command or the end of the session. The queue and the penalty counters it
// uses have headers of their own.
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/envelope.h"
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

// The members are defined in smtp_server_base.cpp and instantiated there for
// the one concrete server, CSMTPServer.
template <class T>
class CSMTPBaseServer : public CSocketHelper, public CServer {
 public:
  CSMTPBaseServer() { penalty_.sleeper = PenaltySleep; }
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

  const std::string& ClientAddress() const { return client_address_; }
  const std::string& ClientName() const { return helo_name_; }
  void SetClientAddress(const char* address) { client_address_ = address ? address : ""; }
  void SetRefuseMode(int mode) { refuse_mode_ = mode; }
  int GetRefuseMode() const { return refuse_mode_; }

  CSMTPPenalty& Penalty() { return penalty_; }
  // Shorter receive slices let tests see stop requests and time-outs fast.
  void SetReceiveSliceMs(int ms) { SetReadSliceMs(ms); }

 protected:
  std::unique_ptr<CEnvelope> envelope_;
  std::string client_address_;
  std::string helo_name_;
  int refuse_mode_ = 0;
  CSMTPPenalty penalty_;

  // Logs a refusal of mail at the message level, with the client, the
  // envelope when there is one (sender and recipients) and the reply, so that
  // an administrator sees why mail did not come in. Once per refusal: the
  // place that still knows the envelope logs it and the session loop does not
  // log it again. why, when given, follows the reply in parentheses: what
  // the reply does not tell (the limit reached, the part of an address).
  void LogRefusal(const ESMTPException& e, std::string_view why = {});
  bool refusal_logged_ = false;
  // The client as log lines name it: "helo[address]".
  std::string ClientText() const;
  // The open envelope as log lines name it: "from=<sender>, to=<a>,<b>"
  // ("to=none" before the first recipient); empty without an envelope.
  std::string EnvelopeText() const;

 private:
  // Splits and dispatches one command line.
  void HandleLine(std::string line);
  void LogClientError(const std::string& text);
  void LogUnknownError();
};
