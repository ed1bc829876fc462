#pragma once
// The system resolver calls of the next-hop resolver, behind an interface so
// that tests can hand in canned answers. The system backend uses the calling
// thread's resolver state.
#include <string>
#include <vector>

#include "gateway/core/addr.h"

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Sets up this thread's resolver unless that was done; false on failure.
  virtual bool InitResolver() = 0;
  // res_query for the MX records of domain: the answer length, or -1 with
  // h_error set to the resolver's error code.
  virtual int QueryMX(const std::string& domain, unsigned char* answer, int size, int& h_error) = 0;
  // getaddrinfo of host and port for IPv4 stream sockets; each result is
  // appended to out. 0, or the getaddrinfo error code.
  virtual int LookupIPv4(const std::string& host, const std::string& port, std::vector<addr_t>& out) = 0;
};

// The process's backend over the system resolver library.
DnsBackend& SystemDnsBackend();
