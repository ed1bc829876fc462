#pragma once
// Name lookups that the calling thread waits for only so long: a lookup runs
// on a thread of its own and its answer is kept for the callers after it, so
// a slow or silent resolver never holds up the caller's work.
#include <sys/socket.h>

#include <string>

// One address of a stream socket.
struct StreamAddress {
  int family = 0;
  int socket_type = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The first address of host and port for a stream socket. A numeric host is
// read at once. A name is looked up on a thread of its own, and the caller
// waits at most wait_ms for the answer; the answer (found or not) is kept and
// shared by every caller for a while (kLookupLifetimeSeconds when found,
// kFailedLookupLifetimeSeconds when not), and once it is older, callers use it
// while a new lookup runs. False when no address is known within the wait.
bool LookUpStreamAddress(const std::string& host, const std::string& port, int wait_ms, StreamAddress& found);

constexpr int kLookupLifetimeSeconds = 300;
constexpr int kFailedLookupLifetimeSeconds = 30;
