#pragma once
// The next-hop resolver: from an e-mail address to the addresses to which mail
// for its domain goes. CResolver takes the domain out of the address,
// CStaticResolver applies the configured forward routes, CDynamicResolver
// asks the shared caches and then the DNS (MX records, then the addresses of
// each MX host). One resolver belongs to one thread.
#include <string>
#include <vector>

#include "gateway/core/addr.h"
#include "gateway/core/ttd_cache.h"
#include "gateway/smtp/dns_answer.h"
#include "gateway/smtp/dns_backend.h"

class CResolver {
 public:
  enum State {
    kDomainTaken = 0,       // domain taken, nothing resolved yet
    kResolving = 1,         // under way (also after a forward route to a domain)
    kResolved = 2,          // the address list is complete: deliver to it in order
    kUnresolved = 3,        // the domain cannot be resolved: a permanent failure
    kTemporaryFailure = 4,  // the DNS could not answer now: try again later
  };

  explicit CResolver(std::string name, DnsBackend* backend = nullptr);
  virtual ~CResolver() = default;
  CResolver(const CResolver&) = delete;
  CResolver& operator=(const CResolver&) = delete;

  // Returns the address's domain in lower case; the outcome is in GetState()
  // and GetAddresses(). An address with an at sign starts from an empty list.
  virtual std::string Resolve(const std::string& address, bool skip_routes);

  int GetState() const { return state_; }
  const std::vector<addr_t>& GetAddresses() const { return addresses_; }

  // Address lookup of one host; appends what it finds to out.
  bool ResolveHostPort(const std::string& host, const std::string& port, std::vector<addr_t>& out);
  // Reads a route target into "host:port" (false) or a domain (true).
  static bool SplitHostPort(const std::string& target, std::string& result);

 protected:
  DnsBackend& Backend() { return *backend_; }

  int state_ = kResolving;
  std::vector<addr_t> addresses_;
  std::string domain_;

 private:
  std::string name_;
  DnsBackend* backend_;
};

class CStaticResolver : public CResolver {
 public:
  // route lines: "<domain mask> <target>", as the ForwardRoute values read.
  CStaticResolver(std::string name, std::vector<std::string> routes, DnsBackend* backend = nullptr);

  std::string Resolve(const std::string& address, bool skip_routes) override;

  // The line's mask is the text before its first blank (or tab), its target
  // the text after its last one; true when the mask is "any" or matches the
  // domain.
  static bool FindForwardRoute(const std::string& line, const std::string& domain, std::string& target);

 private:
  void ApplyRoutes();

  std::vector<std::string> routes_;
};

class CDynamicResolver : public CStaticResolver {
 public:
  // Results of QueryMX below zero.
  enum QueryError {
    kNoAddress = -2,      // no MX record and no address for the name
    kTryAgain = -3,       // the DNS could not answer now
    kNotFound = -4,       // the name does not exist
    kBadAnswer = -5,      // the answer could not be read
    kResolverSetup = -6,  // this thread's resolver could not be set up
  };

  // The caches are shared and owned by the gateway core; either may be null.
  CDynamicResolver(std::string name, std::vector<std::string> routes, CTTDMXCache* mx_cache,
                   CTTDUnresolvedCache* unresolved_cache, DnsBackend* backend = nullptr);

  std::string Resolve(const std::string& address, bool skip_routes) override;

  // The MX hosts of domain, ordered by preference, at most kMaxMXHosts: their
  // number, or a QueryError. A name without MX records but with an address
  // is its own only MX host (preference 0, TTL 0).
  int QueryMX(const std::string& domain, std::vector<MXHost>& hosts);
  // True for the results of QueryMX that say nothing final about the domain.
  static bool IsTemporary(int query_result);

 private:
  void ResolveByDNS();
  void ResolveMXHosts(const std::vector<MXHost>& hosts);

  CTTDMXCache* mx_cache_;
  CTTDUnresolvedCache* unresolved_cache_;
};
