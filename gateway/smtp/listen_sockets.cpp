// The local IPv4 addresses a ListenOn value stands for, and the set of
// listening sockets kept across reloads.
#include "gateway/smtp/listen_sockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"

// Entries already in out stay, and a failed getifaddrs leaves it untouched. An interface with
// several IPv4 addresses yields one entry for each.
bool ListLocalAddresses(ListenAddressList& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    ListenAddress a;
    // Clearing the whole structure is what gives the entry its port 0.
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    out.push_back(a);
  }
  freeifaddrs(list);
  return true;
}

// The result 0 doubles as "no wildcard", so a wildcard entry counts only when its port is not 0.
uint16_t FindWildcardPort(const ListenAddressList& addresses) {
  for (const auto& a : addresses)
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) return a.sin_port;
  return 0;
}

bool MergeListenAddresses(ListenAddressList& configured, const ListenAddressList& local) {
  if (const uint16_t port = FindWildcardPort(configured)) {
    ListenAddressList result;
    for (ListenAddress a : local) {
      a.sin_port = port;
      result.push_back(a);
    }
    configured = std::move(result);
    return true;
  }
  // The copy is taken from the configured side, which has the port; the local entries carry port
  // 0. One address configured with two ports keeps both.
  ListenAddressList result;
  for (const auto& l : local)
    for (const auto& c : configured)
      if (c.sin_addr.s_addr == l.sin_addr.s_addr) result.push_back(c);
  if (result.empty()) return false;
  configured = std::move(result);
  return true;
}

bool ExpandListenAddresses(ListenAddressList& configured) {
  ListenAddressList local;
  if (!ListLocalAddresses(local)) return false;
  return MergeListenAddresses(configured, local);
}

int BindListenAddress(const ListenAddress& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // SO_REUSEADDR works only when set before bind. It lets a restarted process bind while old
  // connections on the port are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, and the caller reads it to learn why binding failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool ListsAddress(const ListenAddressList& addresses, const ListenAddress& address) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const ListenAddress& a) {
    return a.sin_addr.s_addr == address.sin_addr.s_addr && a.sin_port == address.sin_port;
  });
}

namespace {
// On Linux, shutdown wakes a thread blocked in accept on this socket, which close alone does not
// do.
void CloseSocket(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}
}  // namespace

bool CSocketSet::OpenListenSocket(ListenAddress address) {
  const int fd = binder_(address);
  if (fd < 0) {
    const int error = errno;
    TraceMessage(3, "Cannot bind. IP=%s, errno=%d\n", IpToString(address.sin_addr.s_addr).c_str(), error);
    errno = error;
    return false;
  }
  // A short backlog drops the connections of a burst of clients, and each
  // dropped one waits a second for its retry: the kernel's limit instead.
  if (listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  // Both vectors grow together: index i in one belongs to index i in the other.
  sockets_.push_back(fd);
  addresses_.push_back(address);
  return true;
}

bool CSocketSet::Holds(const ListenAddress& address) const { return ListsAddress(addresses_, address); }

// Packs the survivors in place. With three sockets and the second unlisted, the third moves to
// slot 1 and both vectors shrink to two; kept never passes i, so no unread entry is overwritten.
void CSocketSet::KeepOnly(const ListenAddressList& addresses) {
  size_t kept = 0;
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (!ListsAddress(addresses, addresses_[i])) {
      CloseSocket(sockets_[i]);
      continue;
    }
    sockets_[kept] = sockets_[i];
    addresses_[kept] = addresses_[i];
    ++kept;
  }
  sockets_.resize(kept);
  addresses_.resize(kept);
}

void CSocketSet::CloseAll() {
  for (const int fd : sockets_) CloseSocket(fd);
  sockets_.clear();
  addresses_.clear();
}

// The caller clears set beforehand, as bits are only added here. The result tells whether sockets
// exist, even if each was left out and highest stayed 0.
bool CSocketSet::FillFdSet(int& highest, fd_set& set) const {
  highest = 0;
  for (const int fd : sockets_) {
    if (fd >= FD_SETSIZE) continue;
    FD_SET(fd, &set);
    if (fd > highest) highest = fd;
  }
  return !sockets_.empty();
}

bool CSocketSet::FillPollSet(std::vector<pollfd>& out) const {
  for (const int fd : sockets_) out.push_back(pollfd{fd, POLLIN, 0});
  return !sockets_.empty();
}
