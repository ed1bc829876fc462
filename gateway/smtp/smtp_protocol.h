#pragma once
// The SMTP client of the delivery worker: greeting, EHLO (HELO when the peer
// answers EHLO with 500) with the service extensions offered, then envelopes
// one after the other on the same connection, and QUIT.
//
// Every failure leaves as an SMTP exception whose text is the peer's reply
// (PeerReply() true) or a reply of the client's own (PeerReply() false).
// Recipients refused at RCPT TO keep their own result and reply; the envelope
// then ends with ESMTPMixed, and the worker sorts the recipients out.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/queue_helper.h"
#include "gateway/smtp/socket_helper.h"
#include "gateway/smtp/tcp_remote.h"

// The client side of a protocol session.
class CProtocol : public CQueueHelper {
 public:
  virtual void SendEnvelope(CEnvelope* envelope) = 0;
  virtual void Quit() = 0;
  virtual void Open(CRemote* remote) = 0;
  virtual std::string LastReply() = 0;

 protected:
  std::string last_reply_;
};

class CSMTPProtocol : public CSocketHelper, public CProtocol {
 public:
  CSMTPProtocol() = default;

  // Read and write time-outs of the socket, then the time-outs of the
  // greeting, EHLO/HELO, MAIL, RCPT, DATA, the final dot and QUIT (seconds).
  void Init(int read_timeout, int write_timeout, int greeting, int hello, int mail, int rcpt, int data_initiation,
            int data_termination, int quit);

  void Open(CRemote* remote) override;
  void SendEnvelope(CEnvelope* envelope) override;
  void Quit() override;
  // Every line of the last reply, each followed by CR LF.
  std::string LastReply() override { return last_reply_; }

  // Reads one reply (all its lines) within seconds; code is its last line's.
  // Each line is also bounded by the read time-out, unless whole_wait: then
  // seconds alone bound the wait (the reply to the final dot).
  void ReadReply(unsigned& code, int seconds, bool whole_wait = false);
  // Sends the line and reads the reply.
  void Command(const std::string& line, unsigned& code, int seconds);

  bool OffersPipelining() const { return pipelining_; }
  bool Offers8BitMime() const { return eight_bit_mime_; }
  bool OffersSize() const { return size_; }
  bool OffersDSN() const { return dsn_; }
  // True when the text of the last exception thrown is the peer's reply.
  bool PeerReply() const { return peer_reply_; }
  // True once the peer answered a command of the envelope SendEnvelope
  // handles (or handled last). A connection kept from an earlier envelope
  // that fails before this may simply have been closed by the peer meanwhile.
  bool EnvelopeAnswered() const { return envelope_answered_; }
  unsigned SizeLimit() const { return size_limit_; }
  // NowMonotonicMs when ReadReply began to wait on the reply it reads now; 0
  // while it reads none. May be read from another thread.
  int64_t ReplyWaitStartedMs() const { return reply_wait_started_ms_.load(std::memory_order_relaxed); }

 private:
  // The last reply without its final CR LF, as an exception text.
  std::string ReplyText() const;
  [[noreturn]] void FailFromReply(unsigned code);
  [[noreturn]] void FailFromReply(unsigned code, const std::string& text);
  [[noreturn]] void FailFatalFromReply();
  void ReadExtensions();
  // The RCPT reply of one recipient: its result and reply; true when accepted.
  bool NoteRecipientReply(unsigned code, CRecipient& recipient);
  // The envelope's data file, opened without waiting: EDamagedData when it
  // is damaged (CQueue::OpenDataFile), ESMTPTemp when it cannot be opened
  // now.
  UniqueFd OpenMessageData(const CEnvelope& envelope);
  // Streams the open data file dot-stuffed, then the final dot.
  void SendMessageText(int fd);

  std::atomic<int64_t> reply_wait_started_ms_{0};
  bool pipelining_ = false;
  bool eight_bit_mime_ = false;
  bool size_ = false;
  bool dsn_ = false;
  bool peer_reply_ = false;
  bool envelope_answered_ = false;
  unsigned size_limit_ = 0;
  int greeting_timeout_ = 300;
  int hello_timeout_ = 300;
  int mail_timeout_ = 300;
  int rcpt_timeout_ = 300;
  int data_initiation_timeout_ = 600;
  int data_termination_timeout_ = 1800;
  int quit_timeout_ = 300;
};

// The message text as it goes on the wire: every line end (CR LF, a bare CR
// or a bare LF) becomes CR LF, NUL bytes become "#", and a line that starts
// with "." gets one more. at_line_start and previous carry the position
// across calls (true and NUL at the start of the message).
std::string DotStuff(const char* data, size_t length, bool& at_line_start, char& previous);
