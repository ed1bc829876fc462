#pragma once
// The listening side of the gateway: which local addresses the configured
// ListenOn values stand for, and the set of open listening sockets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <functional>
#include <vector>

// An IPv4 socket address (family, port and address in network byte order).
using ListenAddress = sockaddr_in;
using ListenAddressList = std::vector<ListenAddress>;

// Appends the IPv4 address (port 0) of every local interface that is up.
bool ListLocalAddresses(ListenAddressList& out);
// Port (network order) of the first 0.0.0.0 entry, or 0 when there is none.
uint16_t FindWildcardPort(const ListenAddressList& addresses);
// Rewrites the configured list against the local addresses: a wildcard entry
// becomes every local address with its port; otherwise only local entries
// stay. False (list unchanged) when no configured entry is local.
bool MergeListenAddresses(ListenAddressList& configured, const ListenAddressList& local);
// Whether the list holds the address (address and port).
bool ListsAddress(const ListenAddressList& addresses, const ListenAddress& address);
// ListLocalAddresses, then MergeListenAddresses.
bool ExpandListenAddresses(ListenAddressList& configured);

// Makes a socket bound to an address (SO_REUSEADDR set, close-on-exec), not
// yet listening; -1 with errno set when it cannot. The daemon binds through
// the helper that kept the right to bind low ports, never by switching its
// own ids: a switch of ids holds for every thread of the process.
using ListenBinder = std::function<int(const ListenAddress&)>;

// The binder of a process that binds for itself.
int BindListenAddress(const ListenAddress& address);

// The listening sockets of the Listen manager, in the order opened, each
// with its address. The destructor does not close them: CloseAll does.
class CSocketSet {
 public:
  CSocketSet() = default;
  virtual ~CSocketSet() = default;

  void SetBinder(ListenBinder binder) { binder_ = std::move(binder); }

  // A bound socket from the binder, listen, add; on failure errno says why.
  bool OpenListenSocket(ListenAddress address);
  // Whether a socket of the set listens on the address.
  bool Holds(const ListenAddress& address) const;
  // shutdown and close every socket whose address is not listed.
  void KeepOnly(const ListenAddressList& addresses);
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
  std::vector<int> sockets_;
  ListenAddressList addresses_;  // the address of each socket
  ListenBinder binder_ = BindListenAddress;
};
