/*
 * Builds a notification and puts it into the queue. Create makes the envelope with its sender and
 * recipients; InjectMessage then writes the text to a new data file, with listed files put in
 * place of their references, and passes the envelope on, either to the pending envelopes or
 * straight to the queue. Both share m_ok, which stays false after a failure, so later calls on the
 * object fail too until a good message is assigned to it.
 */
#include "gateway/analysis/notify_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "gateway/mime/crlf_writer.h"
#include "gateway/analysis/pending_envelopes.h"
#include "gateway/queue/queue.h"

namespace {
constexpr char kReferenceStart[] = "[file://";
// Without the terminating null: 8 characters.
constexpr size_t kReferenceStartLength = sizeof kReferenceStart - 1;
constexpr size_t kBlock = 4096;

// Copies the whole file through the writer; false when it cannot be read.
bool CopyFile(const std::string& path, CCrlfWriter& writer) {
  if (access(path.c_str(), R_OK) != 0) return false;
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  char block[kBlock];
  for (;;) {
    const ssize_t n = ReadSome(in.get(), block, sizeof block);
    if (n < 0) return false;
    if (n == 0) return true;
    writer.Write(std::string_view(block, static_cast<size_t>(n)));
  }
}
}  // namespace

// A null queue makes the object fail from the start; the methods test m_ok before they use
// m_queue.
CNotifyMessage::CNotifyMessage(CQueue* queue) : m_queue(queue), m_ok(queue != nullptr) {}

CNotifyMessage::~CNotifyMessage() = default;

CNotifyMessage::CNotifyMessage(const CNotifyMessage& other) { CopyFrom(other); }

CNotifyMessage& CNotifyMessage::operator=(const CNotifyMessage& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

// A source that has failed passes on only its queue and its failed state. One without an envelope
// gives a copy that needs Create before InjectMessage.
void CNotifyMessage::CopyFrom(const CNotifyMessage& other) {
  m_queue = other.m_queue;
  m_envelope.reset();
  m_ok = other.m_ok;
  if (!m_ok) return;
  m_sender = other.m_sender;
  m_recipients = other.m_recipients;
  m_text = other.m_text;
  if (!other.m_envelope) return;
  m_envelope = m_queue->CreateEnvelope();
  if (!m_envelope) {
    m_ok = false;
    return;
  }
  // A copy is a message of its own: it keeps its fresh id, never the
  // source's, so that the two can never overwrite each other's files.
  m_envelope->CopyAttributes(*other.m_envelope);
  // The data file stays the source's alone: finishing one message would otherwise remove the file
  // of the other. InjectMessage gives the copy its own.
  m_envelope->SetDataFile(std::string());
  for (const auto& recipient : other.m_envelope->GetRecipients()) m_envelope->AppendRecipient(recipient);
}

bool CNotifyMessage::Create(const std::string& sender, const std::vector<std::string>& recipients) {
  if (!m_ok) return false;
  try {
    m_sender = sender;
    m_recipients = recipients;
    m_envelope = m_queue->CreateEnvelope();
    if (!m_envelope) {
      m_ok = false;
      return false;
    }
    m_envelope->SetSender(m_sender);
    for (const auto& address : m_recipients) m_envelope->AddRecipient(address, NotifySet(), std::string());
    return m_ok;
  } catch (...) {
    m_envelope.reset();
    m_ok = false;
    return false;
  }
}

bool CNotifyMessage::WriteDataFile(int fd, const std::vector<std::string>& allowed_paths, uint64_t& size,
                                   bool& eight_bit) {
  CCrlfWriter writer(fd);
  const std::string_view text(m_text);
  size_t reference = text.find(kReferenceStart);
  size_t end = reference == std::string_view::npos ? reference : text.find(']', reference);
  // A reference without its closing bracket is plain text.
  if (reference == std::string_view::npos || end == std::string_view::npos) {
    writer.Write(text);
  } else {
    size_t position = 0;
    for (;;) {
      writer.Write(text.substr(position, reference - position));
      const std::string path(text.substr(reference + kReferenceStartLength, end - reference - kReferenceStartLength));
      // The path must equal a listed one character for character; any other reference stays in the
      // text as written, which is no failure.
      if (std::find(allowed_paths.begin(), allowed_paths.end(), path) == allowed_paths.end()) {
        writer.Write(text.substr(reference, end + 1 - reference));
      } else if (!CopyFile(path, writer)) {
        return false;
      }
      position = end + 1;
      reference = text.find(kReferenceStart, position);
      end = reference == std::string_view::npos ? reference : text.find(']', reference);
      if (reference == std::string_view::npos || end == std::string_view::npos) {
        writer.Write(text.substr(position));
        break;
      }
    }
  }
  const bool ok = writer.Finish();
  size = writer.Size();
  eight_bit = writer.Has8Bit();
  return ok;
}

bool CNotifyMessage::InjectMessage(const std::string& text, const std::vector<std::string>& allowed_paths) {
  if (!m_ok || !m_envelope) return m_ok = false;
  try {
    m_text = text;
    std::string path, name;
    UniqueFd data(m_queue->CreateDataFile(path, name));
    if (data.get() < 0) return m_ok = false;
    // Named before anything is written, so that the failure paths below can have the file removed.
    m_envelope->SetDataFile(name);

    uint64_t size = 0;
    bool eight_bit = false;
    m_ok = WriteDataFile(data.get(), allowed_paths, size, eight_bit);
    // The data must be on disk before the queue is told that the message is ready.
    m_ok = m_ok && fsync(data.get()) == 0;
    // Close stands first so that it runs even after a failed write.
    m_ok = data.Close() && m_ok;
    // The envelope holds 32 bits: a larger size is stored as 4294967295 instead of wrapping round
    // to a small one.
    m_envelope->SetSize(static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max())));
    // A returned message or a name in a notification may carry 8-bit bytes:
    // the next hop must then be told BODY=8BITMIME (or refuse it).
    if (eight_bit) m_envelope->Set8BitMime(true);

    // The pending list gets its own copy of the envelope, and the state is not changed here.
    if (m_ok && m_pending != nullptr) {
      m_pending->Add(std::make_unique<CEnvelope>(*m_envelope), false);
      return true;
    }
    if (m_ok) {
      m_ok = m_queue->ChangeEnvelopeState(*m_envelope, esReadyToSplit);
      if (m_ok) return true;
    }
    // Nothing half-written may be delivered: the state change to esFinished removes
    // the data file of an envelope that was never stored.
    if (m_envelope->GetState() != esFinished) m_queue->ChangeEnvelopeState(*m_envelope, esFinished);
    return false;
  } catch (...) {
    m_ok = false;
    // An exception may come before the data file has a name, when there is nothing to remove, or
    // after the envelope was stored, when it is left as it is.
    if (m_envelope && !m_envelope->IsStored() && !m_envelope->GetDataFile().empty()) {
      m_queue->ChangeEnvelopeState(*m_envelope, esFinished);
    }
    return false;
  }
}

std::string CNotifyMessage::GetEnvelopeId() const { return m_envelope ? m_envelope->GetId() : std::string(); }

uint32_t CNotifyMessage::GetSize() const { return m_envelope ? m_envelope->GetSize() : 0; }
