#pragma once
// One SMTP server session on one accepted connection: greeting, commands,
// message reception into the mail queue. The receive task configures it,
// runs Serve on its own thread and closes the socket afterwards; another
// thread may only call Stop.
#include <cstdint>
#include <ostream>
#include <string>

#include "gateway/core/config_lock.h"
#include "gateway/smtp/smtp_server_base.h"
#include "gateway/smtp/timer.h"

class CDynamicResolver;
class CFirewall;
class ESMTPError;

// The lock under which the access rules may be read: the top component's
// configuration lock, which is also held while the rules are reloaded. The
// gateway's one configuration-lock interface, under the name sessions know.
using CConfigLock = ConfigLockSource;

class CSMTPServer : public CSMTPBaseServer<CSMTPServer> {
 public:
  // Session phases and their time budgets (indexes of the timer manager).
  enum Timer {
    kTimerGreeting = 0,  // until the first HELO or EHLO
    kTimerGreeted = 1,   // after HELO/EHLO, and after RSET once greeted
    kTimerMail = 2,      // after an accepted MAIL
    kTimerRcpt = 3,      // after each accepted RCPT
    kTimerData = 4,      // from the 354 reply to the end of the data
    kTimerAfterMessage = 5,
    kTimerCount = 6,
  };
  enum State { kStateNew = 0, kStateGreeted = 1, kStateMail = 2 };

  CSMTPServer();
  ~CSMTPServer() override;

  // Limits in KB and counts; 0 means no limit.
  void Configure(unsigned message_size_kb, CDynamicResolver* resolver, CFirewall* firewall, bool prepend_received,
                 bool deny_unresolved, const std::string& postmaster, const std::string& incoming_archive,
                 unsigned session_size_kb, unsigned messages_per_session, unsigned rcpts_per_message);
  void SetMaxHops(unsigned hops) { max_hops_ = hops; }
  void SetKeepMalformed(bool keep) { keep_malformed_ = keep; }
  // Null: the rules are read without a lock (single-threaded use).
  void SetConfigLock(CConfigLock* lock) { config_lock_ = lock; }
  CTimerManager& Timers() { return timers_; }
  int GetState() const { return state_; }

  bool IsAborted() override;
  void DropEnvelope() override;
  // Returns when the state is the one expected; else counts a failed
  // command and throws ESMTPError_badseq.
  void CheckSequence(int expected);

  void OnRcpt(const std::string& arguments);
  void OnEhlo(const std::string& arguments);
  void OnRset(const std::string& arguments);
  void OnMail(const std::string& arguments);
  void OnData(const std::string& arguments);
  void OnHelo(const std::string& arguments);
  void OnNoop(const std::string& arguments);
  void OnVrfy(const std::string& arguments);
  void OnQuit(const std::string& arguments);
  void OnHelp(const std::string& arguments);

  static const SMTPCommand<CSMTPServer> kCommands[];

  // The Received header of the message being received.
  void MakeReceivedHeader(std::ostream& out);
  // Writes the fields the client left out; returns their names ("msgid",
  // "date", "from", "to", joined by ","), logged once the message is queued.
  std::string FixEnvelopeHeaders(bool msgid_seen, bool date_seen, bool from_seen, bool to_seen, std::ostream& out,
                                 std::string& message_id);

 private:
  class Reception;

  void Hello(const std::string& prefix, const std::string& arguments, const std::string& extensions);
  void ParseMailAddress(const std::string& path, std::string& address, std::string& domain, bool mail);
  // What the access rules let the client do, read under the configuration
  // lock: relay to this recipient, and relay to any domain at all.
  struct RelayRights {
    bool recipient = false;
    bool anywhere = false;
  };
  RelayRights RelayAllowed(const std::string& recipient);
  // Logs "RECEIVE: <what> prohibited for sender ..." for the recipient,
  // counts a relay refusal and throws the reply.
  [[noreturn]] void RefuseRelaying(const char* what, const std::string& recipient, const ESMTPError& reply);
  // The read loop of DATA, up to and including the terminating line.
  void ReceiveLines(Reception& reception);
  // One line as ReadLine gives it (ending in CR LF, CRs inside kept) while
  // the header is read: true when it was the header's (a field, a
  // continuation, the mbox separator or the empty line that ends it), false
  // when it is the first line of the body, to be stored as body lines are.
  bool ReceiveHeaderLine(Reception& reception, const std::string& line);
  // A line of the header with no CR inside; false when it cannot be a
  // field, which ends the header.
  bool ReceiveField(Reception& reception, const std::string& line);
  // One line of the body as ReadLine gives it: stored as a line for each CR
  // inside it and one for the rest.
  void ReceiveBodyLine(Reception& reception, const std::string& line);
  // Counts and writes one stored line (CR LF at its end, no CR inside).
  void StoreLine(Reception& reception, const std::string& line);
  void CountBytes(Reception& reception, size_t bytes);
  // The empty line after the header block, or the end of the data before it.
  void EndHeaderBlock(Reception& reception);
  void EndOfDataInHeaderMode(Reception& reception);
  void WriteHeaderBlock(Reception& reception);
  // DropMalformedMail: logs the message dropped, naming it and why, and
  // counts it.
  void DropMalformed(Reception& reception, const char* what, const std::string& why);
  // Reads and discards message lines up to the terminating line.
  void SkipToEndOfData();
  // After the data: limits, archive copy, storing in esToCheck, RECEIVED line.
  void StoreMessage(Reception& reception);
  // Logs the refusal with why (what the reply does not tell), drops the
  // envelope, counts it and throws the reply.
  void RefuseMessage(StatId event, int code, const char* status, const char* text, const std::string& why);

  CTimerManager timers_{kTimerCount};
  int state_ = kStateNew;
  unsigned message_size_kb_ = 0;
  unsigned session_size_kb_ = 0;
  unsigned messages_per_session_ = 0;
  unsigned rcpts_per_message_ = 0;
  unsigned max_hops_ = 0;
  uint64_t message_bytes_ = 0;
  uint64_t session_bytes_ = 0;
  unsigned message_count_ = 0;
  unsigned rcpt_count_ = 0;
  std::string postmaster_;
  CFirewall* firewall_ = nullptr;
  bool deny_unresolved_ = true;
  CDynamicResolver* resolver_ = nullptr;
  bool esmtp_ = false;
  bool prepend_received_ = false;
  bool keep_malformed_ = true;
  std::string incoming_archive_;
  CConfigLock* config_lock_ = nullptr;
};

// The syntax check of one header line (with its line end); seen_field tells
// whether a field line came before, which continuation lines need. A field
// has the syntax every header reader of the gateway accepts
// (HeaderFieldColon): the obsolete blanks before the colon and names that do
// not begin with a letter included. A line that cannot be a field fails.
bool IsValidHeaderLine(const std::string& line, bool& seen_field);
