#include "engine/service/network/remote_scan_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/core/file/process_temp_folder.h"
#include "engine/service/ipc/fd_io.h"
#include "engine/service/process/local_server.h"
#include "engine/service/skant/md5.h"

namespace remote {
namespace {

constexpr uint32_t kAlwaysAsked = 0x3FE000;
constexpr uint32_t kNoNames = 0x400000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int ConnectTcp(const std::string& address, int timeout_seconds, uint32_t* error) {
  std::string host = address;
  std::string port = "9001";
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != 0 || number < 1 || number > 65535) {
      *error = kBadArgument;
      return -1;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    *error = kBadArgument;
    return -1;
  }
  *error = kConnectFailed;
  int result = -1;
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(fd.get(), &writable);
      timeval wait{timeout_seconds, 0};
      if (::select(fd.get() + 1, nullptr, &writable, nullptr, &wait) <= 0) {
        *error = kTimeOut;
        continue;
      }
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    result = fd.release();
  }
  ::freeaddrinfo(found);
  return result;
}

std::string HexUpper(const uint8_t digest[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    out += two;
  }
  return out;
}

}  // namespace

RemoteScanClient::~RemoteScanClient() { Quit(); }

uint32_t RemoteScanClient::Connect(const std::string& address) {
  Quit();
  if (address.empty()) return kBadArgument;
  uint32_t error = 0;
  if (address[0] == '/') {
    sockaddr_un un{};
    if (address.size() > 107) return kBadArgument;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.c_str(), address.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return kConnectFailed;
    fd_ = fd.release();
    tcp_ = false;
  } else {
    fd_ = ConnectTcp(address, options_.connect_timeout_seconds, &error);
    if (fd_ < 0) return error;
    tcp_ = true;
  }
  received_.clear();
  std::string line;
  error = ReadLine(&line);
  if (error == 0) error = CheckGreeting(line);
  if (error != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return error;
}

void RemoteScanClient::Quit() {
  if (fd_ < 0) return;
  static const char kQuit[] = "QUIT\r\n";
  ::send(fd_, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd_);
  fd_ = -1;
}

uint32_t RemoteScanClient::Wait(bool for_write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd_, &set);
  timeval wait{options_.io_timeout_seconds, 0};
  const int ready = ::select(fd_ + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &wait);
  if (ready == 0) return kTimeOut;
  if (ready < 0) return for_write ? kWriteFailed : kReadFailed;
  return 0;
}

uint32_t RemoteScanClient::SendAll(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (const uint32_t error = Wait(true); error != 0) return error;
    const ssize_t put = ::send(fd_, p, length, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return kWriteFailed;
    p += put;
    length -= static_cast<size_t>(put);
  }
  return 0;
}

uint32_t RemoteScanClient::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = received_.find("\r\n");
    if (end != std::string::npos) {
      *line = received_.substr(0, end);
      received_.erase(0, end + 2);
      return 0;
    }
    // A line that fills the buffer is not a reply line.
    if (received_.size() >= options_.buffer_size) return kReadFailed;
    if (const uint32_t error = Wait(false); error != 0) return error;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, options_.buffer_size - received_.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kReadFailed;
    received_.append(chunk, static_cast<size_t>(got));
  }
}

uint32_t RemoteScanClient::StreamFile(int fd) {
  std::vector<char> buffer(options_.buffer_size);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kBadArgument;
    if (got == 0) return 0;
    if (const uint32_t error = SendAll(buffer.data(), static_cast<size_t>(got)); error != 0) return error;
  }
}

uint32_t RemoteScanClient::ReceiveCuredCopy(const RemoteResult& result, std::string* temp_path) {
  // Made with O_EXCL in the private folder: no name another user can guess
  // or prepare.
  std::string pattern = zumio::PrivateTempFolder() + "/qxXXXXXX";
  if (zumio::PrivateTempFolder().empty()) return kCuredCopyFailed;
  Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (out.get() < 0) return kCuredCopyFailed;
  *temp_path = pattern;
  skant::Md5 md5;
  int64_t left = result.cured_size;
  uint32_t error = 0;
  while (left > 0 && error == 0) {
    if (received_.empty()) {
      if ((error = Wait(false)) != 0) break;
      char chunk[8192];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = kReadFailed;
        break;
      }
      received_.append(chunk, static_cast<size_t>(got));
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(received_.size())));
    md5.Update(received_.data(), take);
    if (!WriteAllFd(out.get(), received_.data(), take)) error = kCuredCopyFailed;
    received_.erase(0, take);
    left -= static_cast<int64_t>(take);
  }
  if (error != 0) return error;
  uint8_t digest[16];
  md5.Final(digest);
  if (::strcasecmp(HexUpper(digest).c_str(), result.cured_md5.c_str()) != 0) return kCuredDigestMismatch;
  return 0;
}

uint32_t ReplaceWithCuredCopy(const std::string& cured, const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string pattern = folder + "/.cured.XXXXXX";
  Fd in(::open(cured.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) return kCuredCopyFailed;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(out.get(), st.st_mode & 07777);
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!WriteAllFd(out.get(), buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out.get()) == 0 && ::rename(pattern.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok ? 0 : kCuredCopyFailed;
}

uint32_t RemoteScanClient::Scan(const std::string& path, uint32_t flags, RemoteResult* result) {
  *result = RemoteResult{};
  if (fd_ < 0) return kConnectFailed;
  if (path.empty() || path.size() >= 1025 || path.find_first_of("\r\n") != std::string::npos) return kBadArgument;
  const bool collect = (flags & kNoNames) == 0;
  const std::string letters = FlagLetters(MapCheckFlags(flags) | kAlwaysAsked);
  Fd file(-1);
  std::string command;
  if (tcp_) {
    Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0) return kBadArgument;
    // The number is the file's position (0); the text its size, so the
    // daemon knows where the file ends.
    command = "NETSCAN x" + letters + " 0 " + std::to_string(st.st_size) + "\r\n";
    file.reset(opened.release());
  } else {
    command = "SCAN x" + letters + " " + path + "\r\n";
  }
  if (const uint32_t error = SendAll(command.data(), command.size()); error != 0) return error;
  std::string cured_temp;
  struct TempRemover {
    std::string* path;
    ~TempRemover() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remover{&cured_temp};
  for (;;) {
    std::string line;
    if (const uint32_t error = ReadLine(&line); error != 0) return error;
    int code = 0;
    bool last = false;
    std::string text;
    if (tcp_ && SplitReplyLine(line, &code, &last, &text) && code == 310 && last) {
      if (file.get() < 0) return kUnexpectedReply;
      if (const uint32_t error = StreamFile(file.get()); error != 0) return error;
      continue;
    }
    const uint32_t step = FeedScanLine(line, collect, result);
    if (step == 1) break;
    if (step != 0) return step;
    if (result->cured_size >= 0 && cured_temp.empty()) {
      if (const uint32_t error = ReceiveCuredCopy(*result, &cured_temp); error != 0) return error;
    }
  }
  if (!cured_temp.empty()) return ReplaceWithCuredCopy(cured_temp, path);
  return 0;
}

}  // namespace remote
