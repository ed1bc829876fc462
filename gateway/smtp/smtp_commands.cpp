// HELO, EHLO, RSET, NOOP, VRFY, HELP, QUIT, MAIL and RCPT of the server
// session. Refusals are exceptions; only success replies are sent here.
#include <arpa/inet.h>

#include <iomanip>
#include <limits>
#include <sstream>

#include "gateway/config/firewall.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/smtp_address.h"
#include "gateway/smtp/smtp_server.h"

namespace {

const char kMailboxUnavailable[] = "Requested action not taken: mailbox unavailable";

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

// NOTIFY values are comma-separated lists; NEVER excludes the others.
void ApplyNotify(const std::string& value, NotifySet& notify) {
  std::istringstream items(value);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == "never") {
      notify = {kNotifyNever};
      return;
    }
    if (notify.count(kNotifyNever)) continue;
    if (item == "success")
      notify.insert(kNotifySuccess);
    else if (item == "failure")
      notify.insert(kNotifyFailure);
    else if (item == "delay")
      notify.insert(kNotifyDelay);
  }
}

}  // namespace

void CSMTPServer::OnHelo(const std::string& arguments) {
  DropEnvelope();
  Hello("250 ", arguments, "");
}

void CSMTPServer::OnEhlo(const std::string& arguments) {
  DropEnvelope();
  std::string extensions = "\r\n250-ENHANCEDSTATUSCODES\r\n250-PIPELINING\r\n250-8BITMIME";
  if (m_message_size_kb != 0) {
    extensions += "\r\n250-SIZE " + std::to_string(static_cast<unsigned long long>(m_message_size_kb) * 1024);
  }
  extensions += "\r\n250 DSN";
  Hello("250-", arguments, extensions);
  m_esmtp = true;
}

void CSMTPServer::Hello(const std::string& prefix, const std::string& arguments, const std::string& extensions) {
  m_penalty.Hit(CSMTPPenalty::kHelo);
  if (arguments.empty()) throw ESMTPError(501, "5.5.2", "Syntax error in parameters or arguments");
  // The HELO name reaches replies, the Received header and log lines.
  m_helo_name = ReplaceLineBreaks(arguments);
  std::string text = "hello ";
  if (!m_helo_name.empty()) text += m_helo_name;
  if (!m_client_address.empty()) text += "[" + m_client_address + "]";
  text += extensions;
  m_message_count = 0;
  m_session_bytes = 0;
  Reply(prefix, text);
  m_timers.Activate(kTimerGreeted);
  m_state = kStateGreeted;
  m_esmtp = false;
}

void CSMTPServer::OnRset(const std::string&) {
  m_penalty.Hit(CSMTPPenalty::kRset);
  if (m_state != kStateNew) m_timers.Activate(kTimerGreeted);
  DropEnvelope();
  ReplyOK();
}

void CSMTPServer::OnNoop(const std::string&) {
  m_penalty.Hit(CSMTPPenalty::kNoop);
  ReplyOK();
}

void CSMTPServer::OnHelp(const std::string&) {
  m_penalty.Hit(CSMTPPenalty::kHelp);
  ReplyOK();
}

void CSMTPServer::OnVrfy(const std::string&) {
  m_penalty.Hit(CSMTPPenalty::kVrfy);
  Send("252 2.1.0 Cannot VRFY user, but will accept message and attempt delivery\r\n");
}

void CSMTPServer::OnQuit(const std::string&) {
  DropEnvelope();
  Reply("221 2.1.0 ", " Service closing transmission channel");
  throw ESMTPExit();
}

void CSMTPServer::ParseMailAddress(const std::string& path, std::string& address, std::string& domain, bool mail) {
  ::ParseMailAddress(path, m_postmaster, mail, address, domain);
}

void CSMTPServer::OnMail(const std::string& arguments) {
  if (m_refuse_mode == 2) {
    m_penalty.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }
  CheckSequence(kStateGreeted);
  ++m_message_count;
  if (m_messages_per_session != 0 && m_message_count > m_messages_per_session) {
    PostStatEvent(StatId::kReceivingsRefused, 1);
    PostStatEvent(StatId::kRefusedForMessagesPerSession, 1);
    LogMessage(kLogMessage, kLogChannelSystem,
               "RECEIVE: Client %s[%s]: Further mailing prohibited for %s, too many messages per session.",
               m_helo_name.c_str(), m_client_address.c_str(), SenderAsGiven(arguments).c_str());
    throw ESMTPError(451, "4.7.0", kProcessingError);
  }

  std::istringstream in(arguments);
  if (!ReadKeyword(in, 5, "from:")) throw ESMTPError_syntax();
  std::string path;
  in >> path;
  std::string address, domain;
  ParseMailAddress(path, address, domain, true);

  if (m_deny_unresolved && !address.empty()) {
    // Only a definite answer that the domain does not resolve refuses the
    // sender for good; a DNS that cannot answer now (or no resolver at all)
    // says nothing about the domain, and the client is asked to retry.
    int state = CResolver::kTemporaryFailure;
    if (m_resolver) {
      m_resolver->Resolve(address, true);
      state = m_resolver->GetState();
    }
    if (state != CResolver::kResolved) {
      PostStatEvent(StatId::kIncomingRefused, 1);
      DropEnvelope();
      if (state != CResolver::kUnresolved) {
        LogMessage(kLogMessage, kLogChannelSystem,
                   "RECEIVE: Client %s[%s]: Mailing for %s deferred, the domain cannot be resolved now.",
                   m_helo_name.c_str(), m_client_address.c_str(), address.c_str());
        throw ESMTPError(451, "4.4.3", "Temporary failure in name resolution");
      }
      LogMessage(kLogMessage, kLogChannelSystem,
                 "RECEIVE: Client %s[%s]: Mailing for %s prohibited by unresolved mail from rule.", m_helo_name.c_str(),
                 m_client_address.c_str(), address.c_str());
      throw ESMTPError(550, "5.1.2", kMailboxUnavailable);
    }
  }

  EsmtpParams params;
  ParseEsmtpParams(in, params);

  CQueue* queue = GetQueue();
  if (queue) m_envelope = queue->CreateEnvelope();
  if (!m_envelope) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Queue problem.");
    throw ESMTPError_internal();
  }
  m_envelope->SetSender(address);

  const unsigned long long limit_bytes = static_cast<unsigned long long>(m_message_size_kb) * 1024;
  for (const auto& [keyword, value] : params) {
    if (keyword == "size") {
      const unsigned long long size = LeadingNumber(value);
      if (size != 0 && m_message_size_kb != 0 && size > limit_bytes) {
        DropEnvelope();
        PostStatEvent(StatId::kReceivingsRefused, 1);
        PostStatEvent(StatId::kRefusedForMessageSize, 1);
        throw ESMTPError(552, "5.2.3", kStorageExceeded);
      }
      m_envelope->SetSize(
          static_cast<uint32_t>(std::min<unsigned long long>(size, std::numeric_limits<uint32_t>::max())));
    } else if (keyword == "envid") {
      m_envelope->SetEnvId(value);
    } else if (keyword == "ret") {
      if (value == "full")
        m_envelope->SetRet('2');
      else if (value == "hdrs")
        m_envelope->SetRet('1');
    } else if (keyword == "body") {
      m_envelope->Set8BitMime(value == "8bitmime");
    }
  }

  ReplyOK();
  m_timers.Activate(kTimerMail);
  m_rcpt_count = 0;
  m_state = kStateMail;
  m_penalty.Hit(CSMTPPenalty::kMail);
}

bool CSMTPServer::RelayAllowed(const std::string& recipient) {
  in_addr client{};
  inet_pton(AF_INET, m_client_address.c_str(), &client);
  if (!m_config_lock) return m_firewall->CheckRelay(client.s_addr, recipient);
  ConfigLock lock(*m_config_lock);
  return m_firewall->CheckRelay(client.s_addr, recipient);
}

void CSMTPServer::OnRcpt(const std::string& arguments) {
  if (m_refuse_mode != 0) {
    m_penalty.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }
  CheckSequence(kStateMail);
  std::istringstream in(arguments);
  if (!ReadKeyword(in, 3, "to:")) throw ESMTPError_syntax();
  std::string path;
  in >> path;
  std::string address, domain;
  ParseMailAddress(path, address, domain, false);

  if (!m_firewall) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Assertion of the firewall object failed.");
    throw ESMTPError(421, "4.7.1", "421 Service not available, closing transmission channel");
  }
  // The whole recipient: rules may name mailboxes, not only domains.
  if (!RelayAllowed(address)) {
    LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Relaying prohibited for sender %s, from %s to %s.",
               m_client_address.c_str(), m_envelope ? m_envelope->GetSender().c_str() : "", address.c_str());
    PostStatEvent(StatId::kIncomingRefused, 1);
    PostStatEvent(StatId::kIncomingRefusedForRelaying, 1);
    throw ESMTPError(550, "5.7.1", kMailboxUnavailable);
  }

  EsmtpParams params;
  ParseEsmtpParams(in, params);
  std::string orcpt;
  NotifySet notify;
  for (const auto& [keyword, value] : params) {
    if (keyword == "orcpt")
      orcpt = value;
    else if (keyword == "notify")
      ApplyNotify(value, notify);
  }

  ++m_rcpt_count;
  if (m_rcpts_per_message != 0 && m_rcpt_count > m_rcpts_per_message) {
    // A temporary refusal: the client sends the rest in a later transaction.
    throw ESMTPError(452, "4.5.3", kMailboxUnavailable);
  }
  m_envelope->AddRecipient(address, notify, orcpt);
  ReplyOK();
  m_timers.Activate(kTimerRcpt);
  m_penalty.Hit(CSMTPPenalty::kRcpt);
}
