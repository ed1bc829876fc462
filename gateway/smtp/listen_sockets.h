#pragma once
// The listening side of the gateway: which local addresses the configured
// ListenOn values stand for, and the set of open listening sockets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <string>
#include <vector>

// An IPv4 socket address (family, port and address in network byte order).
using ListenAddress = sockaddr_in;
using ListenAddressList = std::vector<ListenAddress>;

// Builds a listen address from an address and a port, both in host order.
ListenAddress MakeListenAddress(uint32_t address_host_order, uint16_t port_host_order);

// Appends the IPv4 address (port 0) of every local interface that is up.
bool ListLocalAddresses(ListenAddressList& out);
// Port (network order) of the first 0.0.0.0 entry, or 0 when there is none.
uint16_t FindWildcardPort(const ListenAddressList& addresses);
// Rewrites the configured list against the local addresses: a wildcard entry
// becomes every local address with its port; otherwise only local entries
// stay. False (list unchanged) when no configured entry is local.
bool MergeListenAddresses(ListenAddressList& configured, const ListenAddressList& local);
// ListLocalAddresses, then MergeListenAddresses.
bool ExpandListenAddresses(ListenAddressList& configured);

// The ids the process switches between around bind: binding runs with the
// real (start-up) ids, so that privileged ports can be bound after the daemon
// has taken on its owner account. Filled from the start-up owner state.
struct ListenOwner {
  bool change_off = true;  // "--no-change-owner": no id is switched
  uid_t real_uid = 0;
  gid_t real_gid = 0;
  uid_t owner_uid = 0;
  gid_t owner_gid = 0;
  std::string owner_name = "zumuser";
};

// The listening sockets of the Listen manager, in the order opened. The
// destructor does not close them: CloseAll does.
class CSocketSet {
 public:
  CSocketSet() = default;
  virtual ~CSocketSet() = default;

  void SetOwner(const ListenOwner& owner) { owner_ = owner; }

  // socket, SO_REUSEADDR, bind (with the real ids), listen, add; on
  // failure errno says why.
  bool OpenListenSocket(ListenAddress address);
  // shutdown and close every socket; the set becomes empty.
  void CloseAll();
  // Adds every socket to set and stores the highest descriptor; false when
  // the set is empty. Descriptors at or above FD_SETSIZE cannot be held by an
  // fd_set and are left out: use FillPollSet for those.
  bool FillFdSet(int& highest, fd_set& set) const;
  // Appends one POLLIN entry per socket; false when the set is empty.
  bool FillPollSet(std::vector<pollfd>& out) const;
  const std::vector<int>& Sockets() const { return sockets_; }
  size_t Count() const { return sockets_.size(); }

 private:
  bool SwitchToReal() const;
  bool SwitchToOwner() const;

  std::vector<int> sockets_;
  ListenOwner owner_;
};
