// The system resolver's calls behind the DnsBackend interface.
#include "gateway/smtp/dns_backend.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <memory>

namespace {

class SystemBackend : public DnsBackend {
 public:
  bool InitResolver() override {
    if (_res.options & RES_INIT) return true;
    return res_init() == 0;
  }

  int QueryMX(const std::string& domain, unsigned char* answer, int size, int& h_error) override {
    h_errno = 0;
    const int length = res_query(domain.c_str(), ns_c_in, ns_t_mx, answer, size);
    h_error = h_errno;
    return length;
  }

  int LookupIPv4(const std::string& host, const std::string& port, std::vector<addr_t>& out) override {
    addrinfo hints{};
    // IPv4 only: the loop check compares IPv4 addresses, and the daemon
    // listens on IPv4 alone.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) return rc;
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
    for (const addrinfo* i = list.get(); i; i = i->ai_next) out.emplace_back(*i);
    return 0;
  }
};

}  // namespace

DnsBackend& SystemDnsBackend() {
  static SystemBackend backend;
  return backend;
}
