#pragma once
// The in-memory form of one queued message's envelope, its envelope file and
// the retry rule of delivery. Envelopes pass between threads only as copies.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/retry_schedule.h"
#include "gateway/queue/dsn_recipient.h"
#include "gateway/queue/envelope_state.h"
#include "gateway/queue/recipient.h"

class CEnvelope {
 public:
  CEnvelope() = default;
  CEnvelope(const CEnvelope&) = default;
  CEnvelope& operator=(const CEnvelope&) = default;

  // Everything but the id, the recipients, the stored flag, the client
  // address and the Message-ID.
  void CopyAttributes(const CEnvelope& other);

  void SetId(const std::string& id, char state) {
    id_ = id;
    state_ = state;
  }
  std::string GetId() const { return id_; }
  char GetState() const { return state_; }

  void SetSender(const std::string& sender) { sender_ = sender; }
  std::string GetSender() const { return sender_; }
  void SetRet(char ret) { ret_ = ret; }
  char GetRet() const { return ret_; }
  void SetEnvId(const std::string& envid) { envid_ = envid; }
  std::string GetEnvId() const { return envid_; }
  void SetDataFile(const std::string& name) { data_file_ = name; }
  std::string GetDataFile() const { return data_file_; }
  void SetClientAddress(const std::string& address) { client_address_ = address; }
  std::string GetClientAddress() const { return client_address_; }
  void SetMessageId(const std::string& message_id) { message_id_ = message_id; }
  std::string GetMessageId() const { return message_id_; }
  void MarkStored() { stored_ = true; }
  bool IsStored() const { return stored_; }

  // Set and read directly by the SMTP server, the message writers and the
  // delivery worker.
  void SetSize(uint32_t size) { size_ = size; }
  uint32_t GetSize() const { return size_; }
  void Set8BitMime(bool on) { eight_bit_mime_ = on; }
  bool Is8BitMime() const { return eight_bit_mime_; }
  void SetDelayNoticeSent(bool sent) { delay_notice_sent_ = sent; }
  bool IsDelayNoticeSent() const { return delay_notice_sent_; }
  // The analysis queued (or was about to queue) the notifications of this
  // message: an analysis made again after a crash queues none.
  void SetNotificationsQueued(bool queued) { notifications_queued_ = queued; }
  bool NotificationsQueued() const { return notifications_queued_; }

  // Delivery reports whose recipients are done (failed for good, or
  // relayed with a report asked for) but that could not be made or queued:
  // the envelope stays in the queue for them, without those recipients,
  // and the send stage makes them again. Each entry is one recipient's line
  // of its report.
  std::vector<dsn_recipient_t>& OwedReports() { return owed_reports_; }
  const std::vector<dsn_recipient_t>& OwedReports() const { return owed_reports_; }

  void AddRecipient(const std::string& address, const NotifySet& notify, const std::string& orcpt);
  void AppendRecipient(const CRecipient& recipient) { recipients_.push_back(recipient); }
  std::vector<CRecipient>& GetRecipients() { return recipients_; }
  const std::vector<CRecipient>& GetRecipients() const { return recipients_; }
  std::vector<std::string> GetRecipientAddresses() const;
  // Removes every recipient whose address equals one of `addresses` byte for byte.
  void RemoveRecipients(const std::vector<std::string>& addresses);
  // Appends the recipient an R line's value describes; nothing when the text
  // holds no "<...>".
  void ParseRecipientLine(std::string_view text);

  // The MAIL FROM argument for a next relay offering the given extensions.
  std::string BuildMailFromParams(bool peer_size, bool peer_8bitmime, bool peer_dsn) const;

  // A new wait of `kind` from now on, by the schedule; what the message's age
  // then asks for.
  RetryVerdict ScheduleRetry(const RetrySchedule& schedule, RetryKind kind, int failures = 0);
  // What the message's age asks for now, with the wait that runs.
  RetryVerdict RetryAge(const RetrySchedule& schedule) const;
  // The wait that ran is over (the stage went through); the age still counts
  // from the first wait.
  void EndWait();
  // An analysis that did not end waits with its count of failures (0 after
  // a shortage) kept in the diagnostic as "analysis failed, attempts: N", so
  // that the envelope file keeps its lines. AnalysisWaits says whether the
  // envelope waits so; EndAnalysisWait clears the count and the wait.
  bool AnalysisWaits() const;
  int AnalysisFailures() const;
  void NoteAnalysisWait(int failures);
  void EndAnalysisWait();
  void GetRetryInfo(time_t& first, time_t& last, time_t& next, std::string& diagnostic) const;
  void SetRetryInfo(time_t first, time_t last, time_t next, const std::string& diagnostic);

  // The envelope file: writing marks the envelope stored; reading fills a
  // default envelope and accepts only a stored envelope in a working state
  // (the state of a file named state and id is the one in its name).
  bool WriteFile(const std::string& path);
  bool ReadFile(const std::string& path);
  // ReadFile for the text already read from the file at `path`.
  bool ReadText(const std::string& path, std::string_view text);
  // The text WriteFile writes and the parser ReadFile uses.
  std::string FileText() const;
  bool ParseFileText(std::string_view text);
  // The text of the file this envelope was last read from or written to,
  // from its second line on (the first holds the state, which the file's
  // name overrides): what a change that renames the file keeps. Empty for an
  // envelope made in memory; copies carry it.
  const std::string& StoredText() const { return stored_text_; }
  // After the queue wrote `file_text` for this envelope.
  void NoteStoredText(std::string_view file_text);
  // What the parsed text holds that the queue never writes and the reader
  // cannot take (a damaged owed-report line), for the log; such a text is no
  // stored envelope. Empty when there is none.
  const std::string& Damage() const { return damage_; }

 private:
  // Only the queue moves an envelope between states (queue.h).
  friend class CQueue;
  void SetState(char state) { state_ = state; }

  void ApplyLine(std::string_view line);
  bool FinishRead();

  char state_ = esNone;
  std::string id_;
  std::string sender_;
  std::vector<CRecipient> recipients_;
  char ret_ = '0';
  std::string envid_;
  std::string data_file_;
  bool stored_ = false;
  std::string client_address_;
  std::string message_id_;
  time_t first_attempt_ = 0;
  time_t last_attempt_ = 0;
  time_t next_attempt_ = 0;
  std::string last_diagnostic_;
  uint32_t size_ = 0;
  bool eight_bit_mime_ = false;
  bool delay_notice_sent_ = false;
  bool notifications_queued_ = false;
  std::vector<dsn_recipient_t> owed_reports_;
  std::string stored_text_;
  std::string damage_;
};

// An envelope file's text without its first line, the state.
std::string_view AfterStateLine(std::string_view text);
