// The privileged helper's process and the daemon's calls to it.
#include "gateway/daemon/privileged_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/service/process/privileges.h"
#include "gateway/core/log.h"
#include "gateway/daemon/helper_requests.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/daemon/startup_settings.h"

namespace {

// The daemon's end of the socket pair; -1 when no helper serves it.
int g_channel = -1;
// One request and its reply at a time.
std::mutex g_channel_lock;

[[noreturn]] void Serve(int channel, int pid_folder, const std::string& pid_name, pid_t daemon) {
  // Nothing of the daemon's but the channel and the pid file's folder; the
  // standard streams go to /dev/null, so that no reader of the daemon's
  // output waits for this one.
  CloseInheritedDescriptors({channel, pid_folder});
  if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, stream);
    close(null);
  }
  prctl(PR_SET_NAME, "vestra-helper");
  // The daemon acts as its owner user by now; this process takes the
  // start-up ids back, which it keeps for good.
  if (SwitchToRealIds() != 0) _exit(0);
  // A daemon that is gone before this process could notice leaves it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != daemon) _exit(0);
  openlog("vestra-helper", LOG_PID, LOG_DAEMON);
  HelperRules rules;
  rules.pid_file = pid_folder >= 0 ? pid_name : std::string();
  rules.pid_folder = pid_folder;
  const std::string config_file = Startup().config_file;
  rules.listen_addresses = [config_file](ListenAddressList& addresses) {
    return ConfiguredListenAddresses(config_file, addresses);
  };
  rules.complain = [](const std::string& text) { syslog(LOG_WARNING, "%s", text.c_str()); };
  ServeHelperRequests(channel, rules);
  _exit(0);  // the daemon has ended
}

// The helper ended (killed): said once; from now on the daemon binds and
// removes what it can as its own user, and what needs root fails plainly.
// Called with the channel locked.
void HelperGone() {
  close(g_channel);
  g_channel = -1;
  LogMessage(kLogError, kLogChannelSystem, "%s",
             "The privileged helper vestra-helper is gone: addresses added by a reload are bound as the owner user "
             "(a port below 1024 cannot be) and the pid file may stay at the stop; restart the daemon to have it "
             "again.");
  errno = ENOTCONN;
}

// Sends a request and waits for its reply; the descriptor that came with it
// (or -1) goes to fd. -1 with errno set when the helper cannot be asked or
// refused.
int Ask(const HelperRequest& request, int& fd) {
  fd = -1;
  std::lock_guard lock(g_channel_lock);
  if (g_channel < 0) {
    errno = ENOTCONN;
    return -1;
  }
  ssize_t sent;
  while ((sent = send(g_channel, &request, sizeof request, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    HelperGone();
    return -1;
  }
  if (sent != static_cast<ssize_t>(sizeof request)) return -1;
  HelperReply reply;
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = recvmsg(g_channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got == 0 || (got < 0 && errno == ECONNRESET)) {
    HelperGone();
    return -1;
  }
  if (got < 0) return -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  if (got != static_cast<ssize_t>(sizeof reply) || reply.error != 0) {
    if (fd >= 0) close(fd);
    fd = -1;
    errno = got != static_cast<ssize_t>(sizeof reply) ? EPROTO : reply.error;
    return -1;
  }
  return 0;
}

}  // namespace

namespace {
// The descriptor moved above the standard streams, which a detached daemon
// has closed and opens again later (and the helper points at /dev/null).
int AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}
}  // namespace

bool StartPrivilegedHelper(int pid_folder, const std::string& pid_name) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  ends[0] = AboveStandardStreams(ends[0]);
  ends[1] = AboveStandardStreams(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    const int error = errno;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    errno = error;
    return false;
  }
  const pid_t daemon = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    errno = error;
    return false;
  }
  if (child == 0) {
    close(ends[0]);
    Serve(ends[1], pid_folder, pid_name, daemon);
  }
  close(ends[1]);
  g_channel = ends[0];
  return true;
}

bool PrivilegedHelperRunning() {
  std::lock_guard lock(g_channel_lock);
  return g_channel >= 0;
}

int BindListenSocket(const ListenAddress& address) {
  if (!PrivilegedHelperRunning()) return BindListenAddress(address);
  HelperRequest request;
  request.kind = kHelperBind;
  request.address = address;
  int fd = -1;
  if (Ask(request, fd) != 0) return errno == ENOTCONN ? BindListenAddress(address) : -1;
  if (fd < 0) errno = EPROTO;
  return fd;
}

int RemovePidFileThroughHelper(int pid_folder, const std::string& pid_name) {
  HelperRequest request;
  request.kind = kHelperRemovePidFile;
  int fd = -1;
  if (Ask(request, fd) == 0) return 0;
  return errno == ENOTCONN ? unlinkat(pid_folder, pid_name.c_str(), 0) : -1;
}
