// The generated message's data file, the files its creator put in written
// at their places, and its envelope in the queue.
#include "gateway/compose/notify_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/file_open.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "gateway/core/log.h"
#include "gateway/mime/crlf_writer.h"
#include "gateway/compose/pending_envelopes.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"

namespace {
constexpr size_t kBlock = 4096;

// Copies the whole file through the writer; false when it cannot be read.
bool CopyFile(const std::string& path, CCrlfWriter& writer) {
  if (access(path.c_str(), R_OK) != 0) return false;
  // The message's data file among them: opened without waiting.
  const UniqueFd in = OpenFile(path, O_RDONLY);
  if (!in.ok()) return false;
  char block[kBlock];
  for (;;) {
    const ssize_t n = ReadSome(in.get(), block, sizeof block);
    if (n < 0) return false;
    if (n == 0) return true;
    writer.Write(std::string_view(block, static_cast<size_t>(n)));
  }
}
}  // namespace

CNotifyMessage::CNotifyMessage(CQueue* queue) : queue_(queue), ok_(queue != nullptr) {}

CNotifyMessage::~CNotifyMessage() = default;

CNotifyMessage::CNotifyMessage(const CNotifyMessage& other) { CopyFrom(other); }

CNotifyMessage& CNotifyMessage::operator=(const CNotifyMessage& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void CNotifyMessage::CopyFrom(const CNotifyMessage& other) {
  queue_ = other.queue_;
  envelope_.reset();
  ok_ = other.ok_;
  if (!ok_) return;
  sender_ = other.sender_;
  recipients_ = other.recipients_;
  text_ = other.text_;
  if (!other.envelope_) return;
  envelope_ = queue_->CreateEnvelope();
  if (!envelope_) {
    ok_ = false;
    return;
  }
  // A copy is a message of its own: it keeps its fresh id, never the
  // source's, so that the two can never overwrite each other's files.
  envelope_->CopyAttributes(*other.envelope_);
  envelope_->SetDataFile(std::string());
  for (const auto& recipient : other.envelope_->GetRecipients()) envelope_->AppendRecipient(recipient);
}

bool CNotifyMessage::Create(const std::string& sender, const std::vector<std::string>& recipients) {
  if (!ok_) return false;
  try {
    sender_ = sender;
    recipients_ = recipients;
    envelope_ = queue_->CreateEnvelope();
    if (!envelope_) {
      ok_ = false;
      // No id could be made, or no memory was left for the envelope.
      return Fail(ENOMEM, std::string());
    }
    envelope_->SetSender(sender_);
    for (const auto& address : recipients_) envelope_->AddRecipient(address, NotifySet(), std::string());
    return ok_;
  } catch (...) {
    envelope_.reset();
    ok_ = false;
    return Fail(ENOMEM, std::string());
  }
}

bool CNotifyMessage::Fail(int error, const std::string& path) {
  error_ = error != 0 ? error : EIO;
  error_path_ = path;
  return false;
}

bool CNotifyMessage::WriteDataFile(FileWriter& file, uint64_t& size, bool& eight_bit) {
  CCrlfWriter writer(file);
  const std::string_view text(text_.text);
  size_t position = 0;
  for (const vorn::file_reference& reference : text_.files) {
    // In the order of their offsets, as an expansion writes them.
    const size_t offset = std::clamp(reference.offset, position, text.size());
    writer.Write(text.substr(position, offset - position));
    position = offset;
    if (!CopyFile(reference.path, writer)) return Fail(errno, reference.path);
  }
  writer.Write(text.substr(position));
  const bool ok = writer.Finish();
  size = writer.Size();
  eight_bit = writer.Has8Bit();
  return ok || Fail(writer.Error(), std::string());
}

bool CNotifyMessage::InjectMessage(const vorn::expanded_text& text) {
  if (!ok_ || !envelope_) {
    ok_ = false;
    return Fail(EINVAL, std::string());
  }
  error_ = 0;
  error_path_.clear();
  try {
    text_ = text;
    QueueDataWriter data = queue_->NewDataWriter();
    if (!data.ok()) {
      ok_ = false;
      return Fail(errno, data.path());
    }

    uint64_t size = 0;
    bool eight_bit = false;
    ok_ = WriteDataFile(data.file(), size, eight_bit);
    if (ok_ && !data.Flush()) ok_ = Fail(errno, data.path());
    if (!data.Close() && ok_) ok_ = Fail(errno, data.path());
    if (!ok_ && error_path_.empty()) error_path_ = data.path();
    // Data cut short is never named by an envelope: the writer removes it.
    if (ok_)
      data.CommitTo(*envelope_);
    else
      data.Abandon();
    envelope_->SetSize(static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max())));
    // A returned message or a name in a notification may carry 8-bit bytes:
    // the next hop must then be told BODY=8BITMIME (or refuse it).
    if (eight_bit) envelope_->Set8BitMime(true);

    if (ok_ && pending_ != nullptr) {
      pending_->Add(std::make_unique<CEnvelope>(*envelope_), false);
      return true;
    }
    if (ok_) {
      ok_ = queue_->Store(*envelope_, esReadyToSplit);
      if (ok_) return true;
      Fail(errno, std::string());
    }
    // Nothing half-written may be delivered: dropping an envelope that was
    // never stored removes its data file (one a stage took meanwhile goes on).
    if (!queue_->Drop(*envelope_)) TraceMessage(5, "%s: taken before it could be dropped\n", GetEnvelopeId().c_str());
    return false;
  } catch (...) {
    ok_ = false;
    if (envelope_ && !envelope_->IsStored() && !envelope_->GetDataFile().empty() && !queue_->Drop(*envelope_)) {
      TraceMessage(5, "%s: taken before it could be dropped\n", GetEnvelopeId().c_str());
    }
    return Fail(ENOMEM, std::string());
  }
}

std::string CNotifyMessage::GetEnvelopeId() const { return envelope_ ? envelope_->GetId() : std::string(); }

uint32_t CNotifyMessage::GetSize() const { return envelope_ ? envelope_->GetSize() : 0; }
