#pragma once
// Every failure of an SMTP conversation, server or client side, travels as
// one of these. The object carries the reply it stands for: ESMTPError and
// its subclasses build "code status text", every other class carries its whole
// reply line (code included) as its text. No reply text ends with CR LF; the
// sender appends it.
//
// Handlers must be written from the most derived class to the root, so that a
// subclass is never swallowed by a handler meant for its base.
#include <string>
#include <utility>

class ESMTPException {
 public:
  explicit ESMTPException(std::string text) : text_(std::move(text)) {}
  ESMTPException(const ESMTPException&) = default;
  ESMTPException& operator=(const ESMTPException&) = default;
  virtual ~ESMTPException() = default;

  virtual std::string ReplyText() const { return text_; }
  const std::string& Text() const { return text_; }

 protected:
  std::string text_;
};

// A read or write failed, or the peer closed the connection.
class ESockErr : public ESMTPException {
 public:
  using ESMTPException::ESMTPException;
};

// A temporary failure.
class ESMTPTemp : public ESMTPException {
 public:
  using ESMTPException::ESMTPException;
};

class ESMTPTimeout : public ESMTPTemp {
 public:
  using ESMTPTemp::ESMTPTemp;
};

// The session was broken off: a stop request, or a phase ran out of time.
class EProtoBreak : public ESMTPTimeout {
 public:
  EProtoBreak() : ESMTPTimeout("421 Service not available, closing transmission channel") {}
  using ESMTPTimeout::ESMTPTimeout;
};

// Texts of refusals that several commands give.
inline constexpr char kProcessingError[] = "Requested action aborted: error in processing";
inline constexpr char kStorageExceeded[] = "Requested mail action aborted: exceeded storage allocation";
inline constexpr char kArgumentSyntaxError[] = "Syntax error in parameters or arguments";

// A command refused with a reply code, an enhanced status code and a text.
class ESMTPError : public ESMTPException {
 public:
  ESMTPError(int code, std::string status, std::string text)
      : ESMTPException(std::move(text)), code_(code), status_(std::move(status)) {}

  std::string ReplyText() const override { return std::to_string(code_) + " " + status_ + " " + text_; }
  int Code() const { return code_; }
  const std::string& Status() const { return status_; }

 protected:
  int code_;
  std::string status_;
};

// A command refused for a reason the reply does not spell out: the client
// gets the reply alone, the log names the command and why ("8-bit characters
// in the address, SMTPUTF8 is not offered").
class ESMTPRefusal : public ESMTPError {
 public:
  ESMTPRefusal(int code, std::string status, std::string text, std::string why)
      : ESMTPError(code, std::move(status), std::move(text)), why_(std::move(why)) {}

  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

// The penalty limits are exceeded; the session ends. The text repeats the
// code, so the reply line carries 421 twice.
class ESMTPError_421 : public ESMTPError {
 public:
  ESMTPError_421() : ESMTPError(421, "4.7.0", "421 Service not available, closing transmission channel") {}
};

// An error of the received line itself.
class ESMTP500 : public ESMTPError {
 public:
  using ESMTPError::ESMTPError;
};

class ESMTP500_1 : public ESMTP500 {
 public:
  ESMTP500_1() : ESMTP500(500, "5.3.3", "Line too long") {}
};

class ESMTP500_2 : public ESMTP500 {
 public:
  ESMTP500_2() : ESMTP500(500, "5.6.0", "Bad character") {}
};

// A reply line of the remote server is too short.
class ESMTP500_3 : public ESMTP500 {
 public:
  ESMTP500_3() : ESMTP500(500, "5.5.2", "Syntax error, invalid replay") {}
};

class ESMTPError_badseq : public ESMTPError {
 public:
  ESMTPError_badseq() : ESMTPError(503, "5.5.1", "Bad sequence of commands") {}
};

class ESMTPError_syntax : public ESMTPError {
 public:
  ESMTPError_syntax() : ESMTPError(501, "5.5.2", kArgumentSyntaxError) {}
};

// No envelope could be made.
class ESMTPError_internal : public ESMTPError {
 public:
  ESMTPError_internal() : ESMTPError(451, "4.3.0", "Requested action aborted: error in processing") {}
};

// The session ends after QUIT; the reply was sent already.
class ESMTPExit : public ESMTPException {
 public:
  ESMTPExit() : ESMTPException(std::string()) {}
};

// The message is dropped silently; the client is answered as if it was taken.
class ESMTPDrop : public ESMTPException {
 public:
  ESMTPDrop() : ESMTPException(std::string()) {}
};

// A permanent failure of a delivery.
class ESMTPFatal : public ESMTPException {
 public:
  using ESMTPException::ESMTPException;
};

// The next relay is the gateway itself.
class ESMTPLoop : public ESMTPFatal {
 public:
  ESMTPLoop() : ESMTPFatal("Loop detected") {}
  using ESMTPFatal::ESMTPFatal;
};

// The queued message is damaged: its data file is gone, is no regular
// file, or holds less than its envelope records. It is not sent (a peer
// would take what is left for the message) but set aside; the text says
// what is wrong, completing "its data file <path> ...".
class EDamagedData : public ESMTPException {
 public:
  using ESMTPException::ESMTPException;
};

// Some recipients of a delivery were refused.
class ESMTPMixed : public ESMTPException {
 public:
  using ESMTPException::ESMTPException;
};
