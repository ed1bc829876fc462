// The envelope in memory: its attributes, recipients, waits by the retry
// schedule, and the analysis's count kept in its diagnostic.
#include "gateway/queue/envelope.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gateway/core/clock.h"
#include "gateway/core/retry_schedule.h"

// recipients_ is not copied: this envelope keeps its own list beside the other's attributes.
void CEnvelope::CopyAttributes(const CEnvelope& other) {
  state_ = other.state_;
  sender_ = other.sender_;
  ret_ = other.ret_;
  envid_ = other.envid_;
  data_file_ = other.data_file_;
  first_attempt_ = other.first_attempt_;
  last_attempt_ = other.last_attempt_;
  next_attempt_ = other.next_attempt_;
  last_diagnostic_ = other.last_diagnostic_;
  size_ = other.size_;
  eight_bit_mime_ = other.eight_bit_mime_;
  delay_notice_sent_ = other.delay_notice_sent_;
}

void CEnvelope::AddRecipient(const std::string& address, const NotifySet& notify, const std::string& orcpt) {
  recipients_.emplace_back(address, notify, orcpt);
}

std::vector<std::string> CEnvelope::GetRecipientAddresses() const {
  std::vector<std::string> addresses;
  addresses.reserve(recipients_.size());
  for (const auto& r : recipients_) addresses.push_back(r.address);
  return addresses;
}

// Addresses are compared exactly, case included, and every recipient with a listed address goes,
// duplicates too.
void CEnvelope::RemoveRecipients(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::erase_if(recipients_, [&](const CRecipient& r) {
    return std::find(addresses.begin(), addresses.end(), r.address) != addresses.end();
  });
}

// An extension is written only when its peer flag is set and there is a value to send. An empty
// sender gives "<>", so with a size of 1200 and only peer_size set the result is "<> SIZE=1200". A
// size of 0 is left out, and so is RET when ret_ is neither '1' nor '2'.
std::string CEnvelope::BuildMailFromParams(bool peer_size, bool peer_8bitmime, bool peer_dsn) const {
  std::string params = "<" + sender_ + ">";
  if (size_ != 0 && peer_size) params += " SIZE=" + std::to_string(size_);
  if (eight_bit_mime_ && peer_8bitmime) params += " BODY=8BITMIME";
  if (peer_dsn) {
    if (!envid_.empty()) params += " ENVID=" + envid_;
    if (ret_ == '1')
      params += " RET=HDRS";
    else if (ret_ == '2')
      params += " RET=FULL";
  }
  return params;
}

RetryVerdict CEnvelope::ScheduleRetry(const RetrySchedule& schedule, RetryKind kind, int failures) {
  // The schedule works on a copy of the three times, which is stored back whatever the verdict.
  RetryTimes times{first_attempt_, last_attempt_, next_attempt_};
  // The queue's scans measure the waits with the same clock.
  const RetryVerdict verdict = schedule.Next(kind, times, NowSteadyTime(), delay_notice_sent_, failures);
  first_attempt_ = times.first;
  last_attempt_ = times.last;
  next_attempt_ = times.next;
  return verdict;
}

RetryVerdict CEnvelope::RetryAge(const RetrySchedule& schedule) const {
  return schedule.Age({first_attempt_, last_attempt_, next_attempt_}, delay_notice_sent_);
}

// first_attempt_ stays, so ending a wait does not lose when the attempts began.
void CEnvelope::EndWait() {
  last_attempt_ = 0;
  next_attempt_ = 0;
}

namespace {
// This prefix is the only mark of an analysis wait: NoteAnalysisWait writes it and AnalysisWaits
// looks for it, so both must use the same text.
constexpr std::string_view kAnalysisWaitNote = "analysis failed, attempts: ";
}  // namespace

bool CEnvelope::AnalysisWaits() const { return last_diagnostic_.starts_with(kAnalysisWaitNote); }

int CEnvelope::AnalysisFailures() const {
  if (!AnalysisWaits()) return 0;
  // The count is the text behind the prefix: "analysis failed, attempts: 3" gives 3, and a prefix
  // with no number behind it gives 0.
  return std::atoi(last_diagnostic_.c_str() + kAnalysisWaitNote.size());
}

// Replaces whatever diagnostic was there; the times are left for the caller to set.
void CEnvelope::NoteAnalysisWait(int failures) {
  last_diagnostic_ = std::string(kAnalysisWaitNote) + std::to_string(failures);
}

void CEnvelope::EndAnalysisWait() {
  // A diagnostic without the prefix is kept, but the wait's times are reset in either case.
  if (AnalysisWaits()) last_diagnostic_.clear();
  EndWait();
}

void CEnvelope::GetRetryInfo(time_t& first, time_t& last, time_t& next, std::string& diagnostic) const {
  first = first_attempt_;
  last = last_attempt_;
  next = next_attempt_;
  diagnostic = last_diagnostic_;
}

// The diagnostic carries the analysis count as well, so passing back what GetRetryInfo gave
// restores an analysis wait, while any other text ends it.
void CEnvelope::SetRetryInfo(time_t first, time_t last, time_t next, const std::string& diagnostic) {
  first_attempt_ = first;
  last_attempt_ = last;
  next_attempt_ = next;
  last_diagnostic_ = diagnostic;
}
