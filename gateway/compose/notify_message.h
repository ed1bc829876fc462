#pragma once
// A message the gateway writes itself (an anti-virus notification or a
// delivery status notification): a new envelope with the given sender and
// recipients whose data file is a given text, queued in esReadyToSplit so that the
// split and send steps deliver it like received mail.
//
// The files the text's creator put in come beside the text, each at its
// offset (vorn::expanded_text), and their bytes are written there. The text
// itself is only text: "[file://" in it, from an address, a file name or a
// header value of a message, is written as it stands.
//
// The data file always holds CR LF line ends and ends with CR LF, as every
// message in the queue does; a message that cannot be written completely is
// dropped, never queued half-written.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/queue/envelope.h"
#include "template/expanded_text.h"

class CQueue;
class FileWriter;
class PendingEnvelopes;

class CNotifyMessage {
 public:
  explicit CNotifyMessage(CQueue* queue);
  CNotifyMessage(const CNotifyMessage& other);
  CNotifyMessage& operator=(const CNotifyMessage& other);
  ~CNotifyMessage();

  // Makes the envelope (esNew, fresh id) with the sender and one
  // recipient per address, without NOTIFY or ORCPT.
  bool Create(const std::string& sender, const std::vector<std::string>& recipients);
  // Writes the text as the data file, each file's bytes at its offset, and
  // stores the envelope in esReadyToSplit. On failure nothing stays queued.
  bool InjectMessage(const vorn::expanded_text& text);

  // From now on a message that InjectMessage has written is handed to the
  // holder instead of being stored; the holder stores it later, together
  // with the rest of an analysis.
  void HoldIn(PendingEnvelopes* pending) { pending_ = pending; }

  std::string GetEnvelopeId() const;
  uint32_t GetSize() const;
  bool IsOk() const { return ok_; }
  // Why Create or InjectMessage failed: errno of the step, and the file it
  // failed on (empty when none).
  int Error() const { return error_; }
  const std::string& ErrorPath() const { return error_path_; }

 protected:
  std::string sender_;
  std::vector<std::string> recipients_;
  vorn::expanded_text text_;

 private:
  // Writes the data file; false when any part of it could not be written
  // (errno of the step in Error(), the file it failed on in ErrorPath()).
  // eight_bit tells whether a byte above 127 went into it.
  bool WriteDataFile(FileWriter& file, uint64_t& size, bool& eight_bit);
  // Records why the message could not be made; false.
  bool Fail(int error, const std::string& path);
  void CopyFrom(const CNotifyMessage& other);

  std::unique_ptr<CEnvelope> envelope_;
  CQueue* queue_ = nullptr;              // not owned
  PendingEnvelopes* pending_ = nullptr;  // not owned
  bool ok_ = false;
  int error_ = 0;
  std::string error_path_;
};
