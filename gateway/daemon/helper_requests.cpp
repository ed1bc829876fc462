// The privileged helper's requests and replies on its channel, and how it
// serves each.
#include "gateway/daemon/helper_requests.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/config/ini_file_reader.h"
#include "gateway/config/listen_on_config.h"
#include "gateway/core/strings.h"
#include "gateway/daemon/process_owner.h"

namespace {
std::string AddressText(const ListenAddress& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Sends a reply, with the descriptor fd attached when it is not -1.
void SendReply(int channel, int error, int fd) {
  HelperReply reply{error};
  iovec data{&reply, sizeof reply};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  while (sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// A message of no bytes reads like the end of the channel: the end is the
// one that poll reports as hung up.
bool DaemonEnded(int channel) {
  pollfd entry{channel, POLLIN, 0};
  return poll(&entry, 1, 0) < 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
}

HelperAnswer Refuse(const HelperRules& rules, int error, const std::string& what) {
  if (rules.complain) rules.complain("vestra-helper: " + what + ": refused.");
  HelperAnswer answer;
  answer.error = error;
  return answer;
}
}  // namespace

HelperAnswer AnswerHelperRequest(std::string_view bytes, size_t size, const HelperRules& rules) {
  HelperAnswer answer;
  if (size != sizeof(HelperRequest) || bytes.size() < sizeof(HelperRequest)) {
    return Refuse(rules, EINVAL, "a request of " + std::to_string(size) + " bytes");
  }
  HelperRequest request;
  std::memcpy(&request, bytes.data(), sizeof request);
  switch (request.kind) {
    case kHelperBind: {
      ListenAddress address = request.address;
      address.sin_family = AF_INET;
      ListenAddressList configured;
      if (!rules.listen_addresses || !rules.listen_addresses(configured) || !ListsAddress(configured, address)) {
        return Refuse(rules, EACCES,
                      "a bind of " + AddressText(address) + ", which is no configured listening address");
      }
      answer.fd = UniqueFd(BindListenAddress(address));
      if (!answer.fd.ok()) answer.error = errno;
      return answer;
    }
    case kHelperRemovePidFile:
      if (rules.pid_file.empty())
        answer.error = ENOENT;
      else if (unlinkat(rules.pid_folder, rules.pid_file.c_str(), 0) != 0)
        answer.error = errno;
      return answer;
    default:
      return Refuse(rules, EINVAL, "a request of unknown kind " + std::to_string(request.kind));
  }
}

void ServeHelperRequests(int channel, const HelperRules& rules) {
  for (;;) {
    HelperRequest request;
    // MSG_TRUNC: the message's own length, also when it is longer than a
    // request (the rest is dropped).
    const ssize_t got = recv(channel, &request, sizeof request, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got == 0 && DaemonEnded(channel))) return;
    const auto size = static_cast<size_t>(got);
    const HelperAnswer answer = AnswerHelperRequest(
        std::string_view(reinterpret_cast<const char*>(&request), std::min(size, sizeof request)), size, rules);
    SendReply(channel, answer.error, answer.fd.get());
  }
}

bool ConfiguredListenAddresses(const std::string& config_file, ListenAddressList& addresses) {
  // The file and what it includes are the daemon's to read: root reads
  // nothing there that the daemon's user could not.
  if (SwitchToOwnerIds() != 0) {
    SwitchToRealIds();
    return false;
  }
  ListenOnConfig config;
  CIniFileReader reader(config_file);
  const bool read = config.Load(reader) == 0;
  if (SwitchToRealIds() != 0) return false;
  if (!read) return false;
  addresses = config.ListenOn;
  return ExpandListenAddresses(addresses);
}
