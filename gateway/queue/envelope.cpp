#include "gateway/queue/envelope.h"

#include <algorithm>
#include <limits>

#include "gateway/core/clock.h"

namespace {
// Times come from envelope files, so the arithmetic on them must not overflow
// even when a file holds extreme values.
time_t SaturatingAdd(time_t a, time_t b) {
  time_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
}

time_t SaturatingSub(time_t a, time_t b) {
  time_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
}
}  // namespace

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

void CEnvelope::RemoveRecipients(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::erase_if(recipients_, [&](const CRecipient& r) {
    return std::find(addresses.begin(), addresses.end(), r.address) != addresses.end();
  });
}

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

char CEnvelope::Defer(uint16_t min_backoff, uint16_t max_backoff, uint8_t lifetime_days,
                      const std::string& diagnostic) {
  last_diagnostic_ = diagnostic;
  return ScheduleRetry(min_backoff, max_backoff, lifetime_days);
}

char CEnvelope::ScheduleRetry(uint16_t min_backoff, uint16_t max_backoff, uint8_t lifetime_days) {
  // The queue's scans measure the waits with the same clock.
  const time_t now = NowSteadyTime();
  if (first_attempt_ == 0) {
    first_attempt_ = last_attempt_ = now;
    next_attempt_ = SaturatingAdd(now, std::min(min_backoff, max_backoff));
  } else {
    const time_t gap = SaturatingSub(next_attempt_, last_attempt_);
    const time_t interval = SaturatingAdd(gap, gap);
    next_attempt_ = SaturatingAdd(now, interval <= max_backoff ? interval : max_backoff);
    last_attempt_ = now;
  }
  const time_t age = SaturatingSub(next_attempt_, first_attempt_);
  if (age > static_cast<time_t>(lifetime_days) * 86400) return kRetryExpired;
  if (age > 14400 && !delay_notice_sent_) return kRetryDelayNotice;
  return kRetryLater;
}

void CEnvelope::GetRetryInfo(time_t& first, time_t& last, time_t& next, std::string& diagnostic) const {
  first = first_attempt_;
  last = last_attempt_;
  next = next_attempt_;
  diagnostic = last_diagnostic_;
}

void CEnvelope::SetRetryInfo(time_t first, time_t last, time_t next, const std::string& diagnostic) {
  first_attempt_ = first;
  last_attempt_ = last;
  next_attempt_ = next;
  last_diagnostic_ = diagnostic;
}
