// CSMTPServer: its table of commands, its settings, and the drop of an
// envelope the session leaves unfinished.
#include "gateway/smtp/smtp_server.h"

#include "gateway/queue/queue.h"

const SMTPCommand<CSMTPServer> CSMTPServer::kCommands[] = {
    {"rcpt", &CSMTPServer::OnRcpt},
    {"ehlo", &CSMTPServer::OnEhlo},
    {"rset", &CSMTPServer::OnRset},
    {"mail", &CSMTPServer::OnMail},
    {"data", &CSMTPServer::OnData},
    {"helo", &CSMTPServer::OnHelo},
    {"noop", &CSMTPServer::OnNoop},
    {"vrfy", &CSMTPServer::OnVrfy},
    {"quit", &CSMTPServer::OnQuit},
    {"help", &CSMTPServer::OnHelp},
    {nullptr, nullptr},
};

CSMTPServer::CSMTPServer() = default;

CSMTPServer::~CSMTPServer() { DropEnvelope(); }

void CSMTPServer::Configure(unsigned message_size_kb, CDynamicResolver* resolver, CFirewall* firewall,
                            bool prepend_received, bool deny_unresolved, const std::string& postmaster,
                            const std::string& incoming_archive, unsigned session_size_kb,
                            unsigned messages_per_session, unsigned rcpts_per_message) {
  message_size_kb_ = message_size_kb;
  resolver_ = resolver;
  firewall_ = firewall;
  prepend_received_ = prepend_received;
  deny_unresolved_ = deny_unresolved;
  postmaster_ = postmaster;
  incoming_archive_ = incoming_archive;
  session_size_kb_ = session_size_kb;
  messages_per_session_ = messages_per_session;
  rcpts_per_message_ = rcpts_per_message;
}

bool CSMTPServer::IsAborted() {
  CTimer* current = timers_.Current();
  if (current && current->Update() <= 0) return true;
  return CSocketHelper::IsAborted();
}

void CSMTPServer::DropEnvelope() {
  if (state_ != kStateNew) state_ = kStateGreeted;
  CQueue* queue = GetQueue();
  if (!queue || !envelope_) return;
  // The change to finished removes the data file, and only once the envelope
  // file is gone: an envelope another stage claimed meanwhile keeps its data.
  if (!queue->Drop(*envelope_)) TraceMessage(5, "%s: claimed before it could be dropped\n", envelope_->GetId().c_str());
  envelope_.reset();
}

void CSMTPServer::CheckSequence(int expected) {
  if (state_ == expected) return;
  penalty_.Hit(CSMTPPenalty::kFailed);
  throw ESMTPError_badseq();
}
