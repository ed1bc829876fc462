// IPv4 name look-up shared by the core and the socket layer, through
// getaddrinfo so that it is safe to call from any thread.
#pragma once

#include <netinet/in.h>

#include <string>

// A dotted address is taken as it is; otherwise the first IPv4 address of
// the name. False when there is none.
bool ResolveIpv4(const char* name, in_addr* out);
std::string DottedIpv4(const in_addr& address);
