// The stepwise scan exchange of a remote session: command, file (TCP),
// reply lines, cured copy.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_open.h"
#include "engine/service/network/remote_scan_client.h"
#include "engine/service/process/local_server.h"

namespace remote {
namespace {

constexpr uint32_t kAlwaysAsked = 0x3FE000;
constexpr uint32_t kNoNames = 0x400000;
constexpr uint32_t kCommandInProgress = 0x80000013;

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

uint32_t RemoteScanClient::Start(const std::string& path, uint32_t flags) {
  result_ = RemoteResult{};
  if (!socket_.ok()) return kConnectFailed;
  if (phase_ != Phase::kIdle) return kCommandInProgress;
  // A line nobody asked for, read or waiting: a verdict sent before the
  // command would be read as this check's.
  if (!received_.empty() || !NothingArrived()) return kUnexpectedReply;
  if (path.empty() || path.size() >= 1025 || path.find_first_of("\r\n") != std::string::npos) return kBadArgument;
  collect_names_ = (flags & kNoNames) == 0;
  const std::string letters = FlagLetters(MapCheckFlags(flags) | kAlwaysAsked);
  file_.reset();
  file_sent_ = false;
  if (tcp_) {
    UniqueFd opened = OpenGivenFile(path);
    const int64_t size = opened.size();
    if (size < 0) return kBadArgument;
    // The number is the file's position (0); the text its size, so the
    // daemon knows where the file ends.
    outgoing_ = "NETSCAN x" + letters + " 0 " + std::to_string(size) + "\r\n";
    file_ = std::move(opened);
    file_size_ = size;
  } else {
    outgoing_ = "SCAN x" + letters + " " + path + "\r\n";
  }
  path_ = path;
  sent_ = 0;
  cured_.Discard();
  phase_ = Phase::kCommand;
  return 0;
}

uint32_t RemoteScanClient::Step() {
  switch (phase_) {
    case Phase::kCommand:
    case Phase::kFile:
      return Send();
    case Phase::kReply:
    case Phase::kCuredBytes:
      return Receive();
    case Phase::kIdle:
      break;
  }
  return kUnexpectedReply;
}

uint32_t RemoteScanClient::Send() {
  if (sent_ == outgoing_.size() && phase_ == Phase::kFile) {
    outgoing_.resize(options_.buffer_size);
    ssize_t got;
    do {
      got = ::read(file_.get(), outgoing_.data(), outgoing_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return kBadArgument;
    outgoing_.resize(static_cast<size_t>(got));
    sent_ = 0;
    if (got == 0) {
      file_.reset();
      file_sent_ = true;
      phase_ = Phase::kReply;
      // Lines that came while the file went out are handled now.
      return Consume();
    }
  }
  const ssize_t put =
      ::send(socket_.get(), outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (put < 0) return WouldBlock() ? 0 : kWriteFailed;
  sent_ += static_cast<size_t>(put);
  if (sent_ == outgoing_.size() && phase_ == Phase::kCommand) {
    phase_ = Phase::kReply;
    return Consume();
  }
  return 0;
}

uint32_t RemoteScanClient::Receive() {
  char chunk[8192];
  const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0) return WouldBlock() ? 0 : kReadFailed;
  if (got == 0) return kReadFailed;  // the daemon ended before its verdict
  received_.append(chunk, static_cast<size_t>(got));
  return Consume();
}

// Handles what has been received: cured-copy bytes and whole reply lines.
uint32_t RemoteScanClient::Consume() {
  for (;;) {
    if (phase_ == Phase::kCuredBytes) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(cured_.left(), static_cast<int64_t>(received_.size())));
      if (const uint32_t error = cured_.Take(received_.data(), take); error != 0) return error;
      received_.erase(0, take);
      if (cured_.left() > 0) return 0;
      if (const uint32_t error = cured_.Verify(); error != 0) return error;
      phase_ = Phase::kReply;
    }
    if (phase_ != Phase::kReply) return 0;  // still sending; lines wait
    const size_t end = received_.find("\r\n");
    if (end == std::string::npos) {
      // A line that fills the buffer is not a reply line.
      return received_.size() >= options_.buffer_size ? kReadFailed : 0;
    }
    const std::string line = received_.substr(0, end);
    received_.erase(0, end + 2);
    int code = 0;
    bool last = false;
    std::string text;
    if (tcp_ && SplitReplyLine(line, &code, &last, &text) && code == 310 && last) {
      if (!file_.ok() || file_sent_) return kUnexpectedReply;
      outgoing_.clear();
      sent_ = 0;
      phase_ = Phase::kFile;
      return 0;
    }
    const int64_t announced = result_.cured_size;
    const uint32_t step = FeedScanLine(line, collect_names_, &result_);
    if (step == 1) return Finish();
    if (step != 0) return step;
    if (result_.cured_size >= 0 && announced < 0) {
      if (const uint32_t error = cured_.Begin(result_.cured_size, result_.cured_md5); error != 0) return error;
      phase_ = Phase::kCuredBytes;
    }
  }
}

uint32_t RemoteScanClient::Finish() {
  phase_ = Phase::kIdle;
  // Over TCP the daemon sees the file only through what we send: "clean"
  // before it asked for the bytes of a non-empty file is no verdict on it.
  if (tcp_ && !file_sent_ && file_size_ > 0 && result_.code == 0) return kUnexpectedReply;
  // Nor is "cured" without a cured copy: the daemon cured only its copy of
  // our bytes, and the file here is still infected.
  if (tcp_ && result_.code == 2 && !cured_.active()) return kUnexpectedReply;
  file_.reset();
  if (cured_.active()) {
    const uint32_t error = cured_.ReplaceFile(path_);
    cured_.Discard();
    if (error != 0) return error;
  }
  return 1;
}

}  // namespace remote
