// HELO, EHLO, RSET, NOOP, VRFY, HELP, QUIT, MAIL and RCPT of the server
// session. Refusals are exceptions; only success replies are sent here.
#include <arpa/inet.h>

#include <algorithm>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>

#include "gateway/config/firewall.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/smtp_address.h"
#include "gateway/smtp/smtp_server.h"

namespace {

const char kMailboxUnavailable[] = "Requested action not taken: mailbox unavailable";
const char kRoutingDenied[] = "Requested action not taken: relaying by sender-specified routing denied";

// Reads the first word of a MAIL or RCPT argument, at most `width`
// characters, and compares it with the keyword without regard to case.
bool ReadKeyword(std::istream& in, size_t width, const char* keyword) {
  std::string word;
  in >> std::ws;
  while (word.size() < width) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof() || std::isspace(c)) break;
    word += static_cast<char>(in.get());
  }
  return !word.empty() && strcasecmp(word.c_str(), keyword) == 0;
}

// The reverse path of a MAIL argument as the client wrote it, for the log
// line of a MAIL refused before the path is checked: without brackets, up to
// the first blank, empty without a "FROM:" keyword.
std::string SenderAsGiven(const std::string& arguments) {
  std::istringstream in(arguments);
  if (!ReadKeyword(in, 5, "from:")) return {};
  std::string path;
  in >> path;
  if (path.size() >= 2 && path.front() == '<' && path.back() == '>') path = path.substr(1, path.size() - 2);
  return ReplaceLineBreaks(path);
}

}  // namespace

void CSMTPServer::OnHelo(const std::string& arguments) {
  DropEnvelope();
  Hello("250 ", arguments, "");
}

void CSMTPServer::OnEhlo(const std::string& arguments) {
  DropEnvelope();
  std::string extensions = "\r\n250-ENHANCEDSTATUSCODES\r\n250-PIPELINING\r\n250-8BITMIME";
  if (message_size_kb_ != 0) {
    extensions += "\r\n250-SIZE " + std::to_string(static_cast<unsigned long long>(message_size_kb_) * 1024);
  }
  extensions += "\r\n250 DSN";
  Hello("250-", arguments, extensions);
  esmtp_ = true;
}

void CSMTPServer::Hello(const std::string& prefix, const std::string& arguments, const std::string& extensions) {
  penalty_.Hit(CSMTPPenalty::kHelo);
  if (arguments.empty()) throw ESMTPError_syntax();
  // The HELO name reaches replies, the Received header and log lines.
  helo_name_ = ReplaceLineBreaks(arguments);
  std::string text = "hello ";
  if (!helo_name_.empty()) text += helo_name_;
  if (!client_address_.empty()) text += "[" + client_address_ + "]";
  text += extensions;
  message_count_ = 0;
  session_bytes_ = 0;
  Reply(prefix, text);
  timers_.Activate(kTimerGreeted);
  state_ = kStateGreeted;
  esmtp_ = false;
}

void CSMTPServer::OnRset(const std::string&) {
  penalty_.Hit(CSMTPPenalty::kRset);
  if (state_ != kStateNew) timers_.Activate(kTimerGreeted);
  DropEnvelope();
  ReplyOK();
}

void CSMTPServer::OnNoop(const std::string&) {
  penalty_.Hit(CSMTPPenalty::kNoop);
  ReplyOK();
}

void CSMTPServer::OnHelp(const std::string&) {
  penalty_.Hit(CSMTPPenalty::kHelp);
  ReplyOK();
}

void CSMTPServer::OnVrfy(const std::string&) {
  penalty_.Hit(CSMTPPenalty::kVrfy);
  Send("252 2.1.0 Cannot VRFY user, but will accept message and attempt delivery\r\n");
}

void CSMTPServer::OnQuit(const std::string&) {
  DropEnvelope();
  Reply("221 2.1.0 ", " Service closing transmission channel");
  throw ESMTPExit();
}

void CSMTPServer::ParseMailAddress(const std::string& path, std::string& address, std::string& domain, bool mail) {
  ::ParseMailAddress(path, postmaster_, mail, address, domain);
}

void CSMTPServer::OnMail(const std::string& arguments) {
  if (refuse_mode_ == 2) {
    penalty_.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }
  CheckSequence(kStateGreeted);
  ++message_count_;
  if (messages_per_session_ != 0 && message_count_ > messages_per_session_) {
    PostStatEvent(StatId::kReceivingsRefused, 1);
    PostStatEvent(StatId::kRefusedForMessagesPerSession, 1);
    LogMessage(kLogMessage, kLogChannelSystem,
               "RECEIVE: Client %s[%s]: Further mailing prohibited for %s, too many messages per session.",
               helo_name_.c_str(), client_address_.c_str(), SenderAsGiven(arguments).c_str());
    throw ESMTPError(451, "4.7.0", kProcessingError);
  }

  std::istringstream in(arguments);
  if (!ReadKeyword(in, 5, "from:"))
    throw ESMTPRefusal(501, "5.5.2", kArgumentSyntaxError, "no \"FROM:\" before the path");
  std::string path;
  in >> path;
  std::string address, domain;
  ParseMailAddress(path, address, domain, true);

  if (deny_unresolved_ && !address.empty()) {
    // Only a definite answer that the domain does not resolve refuses the
    // sender for good; a DNS that cannot answer now (or no resolver at all)
    // says nothing about the domain, and the client is asked to retry.
    int state = CResolver::kTemporaryFailure;
    if (resolver_) {
      resolver_->Resolve(address, true);
      state = resolver_->GetState();
    }
    if (state != CResolver::kResolved) {
      PostStatEvent(StatId::kIncomingRefused, 1);
      DropEnvelope();
      if (state != CResolver::kUnresolved) {
        LogMessage(kLogMessage, kLogChannelSystem,
                   "RECEIVE: Client %s[%s]: Mailing for %s deferred, the domain cannot be resolved now.",
                   helo_name_.c_str(), client_address_.c_str(), address.c_str());
        throw ESMTPError(451, "4.4.3", "Temporary failure in name resolution");
      }
      LogMessage(kLogMessage, kLogChannelSystem,
                 "RECEIVE: Client %s[%s]: Mailing for %s prohibited by unresolved mail from rule.", helo_name_.c_str(),
                 client_address_.c_str(), address.c_str());
      throw ESMTPError(550, "5.1.2", kMailboxUnavailable);
    }
  }

  EsmtpParams params;
  ParseEsmtpParams(in, true, params);
  RequireMailValues(params);
  RequireEnvidXtext(params);
  RequireKnownBody(params);

  CQueue* queue = GetQueue();
  if (queue) envelope_ = queue->CreateEnvelope();
  if (!envelope_) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Queue problem.");
    throw ESMTPError_internal();
  }
  envelope_->SetSender(address);

  const unsigned long long limit_bytes = static_cast<unsigned long long>(message_size_kb_) * 1024;
  for (const auto& [keyword, value] : params) {
    if (keyword == "size") {
      const unsigned long long size = LeadingNumber(value);
      if (size != 0 && message_size_kb_ != 0 && size > limit_bytes) {
        LogRefusal(ESMTPError(552, "5.2.3", kStorageExceeded),
                   "SIZE=" + std::to_string(size) +
                       " is over MaximalIncomingMessageSize=" + std::to_string(message_size_kb_) + " KB");
        refusal_logged_ = true;
        DropEnvelope();
        PostStatEvent(StatId::kReceivingsRefused, 1);
        PostStatEvent(StatId::kRefusedForMessageSize, 1);
        throw ESMTPError(552, "5.2.3", kStorageExceeded);
      }
      envelope_->SetSize(
          static_cast<uint32_t>(std::min<unsigned long long>(size, std::numeric_limits<uint32_t>::max())));
    } else if (keyword == "envid") {
      envelope_->SetEnvId(value);
    } else if (keyword == "ret") {
      if (value == "full")
        envelope_->SetRet('2');
      else if (value == "hdrs")
        envelope_->SetRet('1');
    } else if (keyword == "body") {
      envelope_->Set8BitMime(value == "8bitmime");
    }
  }

  ReplyOK();
  timers_.Activate(kTimerMail);
  rcpt_count_ = 0;
  state_ = kStateMail;
  penalty_.Hit(CSMTPPenalty::kMail);
}

CSMTPServer::RelayRights CSMTPServer::RelayAllowed(const std::string& recipient) {
  in_addr client{};
  inet_pton(AF_INET, client_address_.c_str(), &client);
  std::optional<ConfigLock> lock;
  if (config_lock_) lock.emplace(*config_lock_);
  return {firewall_->CheckRelay(client.s_addr, recipient), firewall_->MayRelayAnywhere(client.s_addr)};
}

void CSMTPServer::RefuseRelaying(const char* what, const std::string& recipient, const ESMTPError& reply) {
  LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: %s prohibited for sender %s, from %s to %s.", what,
             client_address_.c_str(), envelope_ ? envelope_->GetSender().c_str() : "", recipient.c_str());
  PostStatEvent(StatId::kIncomingRefused, 1);
  PostStatEvent(StatId::kIncomingRefusedForRelaying, 1);
  throw reply;
}

void CSMTPServer::OnRcpt(const std::string& arguments) {
  if (refuse_mode_ != 0) {
    penalty_.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }
  CheckSequence(kStateMail);
  std::istringstream in(arguments);
  if (!ReadKeyword(in, 3, "to:")) throw ESMTPRefusal(501, "5.5.2", kArgumentSyntaxError, "no \"TO:\" before the path");
  std::string path;
  in >> path;
  std::string address, domain;
  ParseMailAddress(path, address, domain, false);

  if (!firewall_) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Assertion of the firewall object failed.");
    throw ESMTPError(421, "4.7.1", "421 Service not available, closing transmission channel");
  }
  // The whole recipient: rules may name mailboxes, not only domains.
  const RelayRights rights = RelayAllowed(address);
  if (!rights.recipient) RefuseRelaying("Relaying", address, ESMTPError(550, "5.7.1", kMailboxUnavailable));
  // <a%evil.test@example.org>, <evil.test!a@example.org> and
  // <"a@evil.test"@example.org> pass the check for example.org, and a
  // next hop there that rewrites them (the percent hack, bang paths) sends
  // them on to evil.test: an open relay through the pair. Only a client that
  // may relay anywhere may route in the local part.
  const auto parts = SplitMailAddress(address);
  if (!rights.anywhere && parts && LocalPartRoutes(parts->local)) {
    RefuseRelaying("Relaying by sender-specified routing", address, ESMTPError(554, "5.7.1", kRoutingDenied));
  }

  EsmtpParams params;
  ParseEsmtpParams(in, false, params);
  RequireOrcptXtext(params);
  std::string orcpt;
  NotifySet notify;
  for (const auto& [keyword, value] : params) {
    if (keyword == "orcpt")
      orcpt = value;
    else if (keyword == "notify")
      notify = ParseNotify(value);
  }

  ++rcpt_count_;
  if (rcpts_per_message_ != 0 && rcpt_count_ > rcpts_per_message_) {
    // A temporary refusal: the client sends the rest in a later transaction.
    throw ESMTPRefusal(452, "4.5.3", kMailboxUnavailable,
                       "too many recipients: more than MaximalIncomingRcptsPerMessage=" +
                           std::to_string(rcpts_per_message_) + " in one message");
  }
  // One mailbox named twice, also once behind a source route that the path
  // parser dropped, is one recipient: the next hop gets it once, with the
  // DSN parameters of its first RCPT.
  const auto& recipients = envelope_->GetRecipients();
  const bool known = std::any_of(recipients.begin(), recipients.end(),
                                 [&](const CRecipient& recipient) { return recipient.address == address; });
  if (!known) envelope_->AddRecipient(address, notify, orcpt);
  ReplyOK();
  timers_.Activate(kTimerRcpt);
  penalty_.Hit(CSMTPPenalty::kRcpt);
}
