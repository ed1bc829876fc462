// IPv4 look-up through getaddrinfo (thread-safe, unlike gethostbyname).
#include "updater/transfer/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

bool ResolveIpv4(const char* name, in_addr* out) {
  if (name == nullptr || *name == '\0') return false;
  if (inet_pton(AF_INET, name, out) == 1) return true;
  addrinfo hints{};
  // Restricting the look-up to IPv4 is what makes the sockaddr_in cast of the result valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

std::string DottedIpv4(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}
