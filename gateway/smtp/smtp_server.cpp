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
  m_message_size_kb = message_size_kb;
  m_resolver = resolver;
  m_firewall = firewall;
  m_prepend_received = prepend_received;
  m_deny_unresolved = deny_unresolved;
  m_postmaster = postmaster;
  m_incoming_archive = incoming_archive;
  m_session_size_kb = session_size_kb;
  m_messages_per_session = messages_per_session;
  m_rcpts_per_message = rcpts_per_message;
}

bool CSMTPServer::IsAborted() {
  CTimer* current = m_timers.Current();
  if (current && current->Update() <= 0) return true;
  return CSocketHelper::IsAborted();
}

void CSMTPServer::DropEnvelope() {
  if (m_state != kStateNew) m_state = kStateGreeted;
  CQueue* queue = GetQueue();
  if (!queue || !m_envelope) return;
  // The change to finished removes the data file, and only once the envelope
  // file is gone: an envelope another stage claimed meanwhile keeps its data.
  queue->ChangeEnvelopeState(*m_envelope, esFinished);
  m_envelope.reset();
}

void CSMTPServer::CheckSequence(int expected) {
  if (m_state == expected) return;
  m_penalty.Hit(CSMTPPenalty::kFailed);
  throw ESMTPError_badseq();
}
