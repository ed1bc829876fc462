#include "gateway/smtp/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "template/wildcard.h"

namespace {

// Statistics counters of the resolver.

constexpr int kAnswerSize = 8192;

// A port text of a route target: a decimal number from 1 to 65535.
bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port > 0 && port <= 65535;
}

}  // namespace

// ---------------------------------------------------------------- CResolver

CResolver::CResolver(std::string name, DnsBackend* backend)
    : m_name(std::move(name)), m_backend(backend ? backend : &SystemDnsBackend()) {}

std::string CResolver::Resolve(const std::string& address, bool /*skip_routes*/) {
  PostStatEvent(StatId::kRoutingQueries, 1);
  m_state = kResolving;
  m_domain.clear();
  const auto at = address.find('@');
  if (at == std::string::npos) {
    m_state = kUnresolved;
    return m_domain;
  }
  m_domain = ToLowerString(address.substr(at + 1));
  m_addresses.clear();
  m_state = kDomainTaken;
  return m_domain;
}

bool CResolver::ResolveHostPort(const std::string& host, const std::string& port, std::vector<addr_t>& out) {
  std::vector<addr_t> found;
  const int rc = m_backend->LookupIPv4(host, port, found);
  if (rc != 0) {
    const char* error = gai_strerror(rc);
    TraceMessage(5, "getaddrinfo error: %s\n", error);
    LogMessage(kLogDebug, kLogChannelSystem, "RESOLVE: Error: %s.", error);
    return false;
  }
  for (auto& a : found) {
    const std::string text = AddressText(a);
    TraceMessage(5, "Resolved IP-address for host %s:%s is %s\n", host.c_str(), port.c_str(), text.c_str());
    LogMessage(kLogDebug, kLogChannelSystem, "RESOLVE: IP-address for host %s:%s is %s.", host.c_str(), port.c_str(),
               text.c_str());
    out.push_back(std::move(a));
  }
  return true;
}

bool CResolver::SplitHostPort(const std::string& target, std::string& result) {
  if (target.size() <= 2) {
    result = target;
    return true;
  }
  if (target.front() == '[' && target.back() == ']') {
    const std::string inner = target.substr(1, target.size() - 2);
    const auto colon = inner.find(':');
    if (colon == std::string::npos) {
      result = inner + ":25";
    } else {
      const std::string port = inner.substr(colon + 1);
      result = inner.substr(0, colon) + ":" + (IsPort(port) ? port : std::string("25"));
    }
    return false;
  }
  result = target.substr(0, target.find(':'));
  return true;
}

// ---------------------------------------------------------- CStaticResolver

CStaticResolver::CStaticResolver(std::string name, std::vector<std::string> routes, DnsBackend* backend)
    : CResolver(std::move(name), backend), m_routes(std::move(routes)) {}

bool CStaticResolver::FindForwardRoute(const std::string& line, const std::string& domain, std::string& target) {
  char separator = ' ';
  if (line.find(separator) == std::string::npos) separator = '\t';
  const auto first = line.find(separator);
  if (first == std::string::npos) return false;
  const std::string mask = line.substr(0, first);
  target = line.substr(line.rfind(separator) + 1);
  return mask == "any" || vorn::wildcard_match(domain, mask);
}

std::string CStaticResolver::Resolve(const std::string& address, bool skip_routes) {
  CResolver::Resolve(address, skip_routes);
  if (m_state != kDomainTaken || skip_routes) return m_domain;
  try {
    ApplyRoutes();
  } catch (...) {
    m_state = kUnresolved;
  }
  return m_domain;
}

void CStaticResolver::ApplyRoutes() {
  m_state = kResolving;
  std::string target;
  bool found = false;
  for (const auto& route : m_routes) {
    std::string line = ToLowerString(route);
    TrimString(line);
    if (FindForwardRoute(line, m_domain, target)) {
      found = true;
      break;
    }
  }
  if (!found) {
    m_state = kDomainTaken;
    return;
  }
  std::string text;
  const bool is_domain = SplitHostPort(target, text);
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string("25") : text.substr(colon + 1);
  if (!ResolveHostPort(host, port, m_addresses)) return;
  if (!is_domain) {
    TraceMessage(5, "STATIC_RESOLVER: mx=%s\n", text.c_str());
    LogMessage(kLogDebug, kLogChannelSystem,
               "Domain %s was found through configured forward route, will forwarded to MX-host %s.", m_domain.c_str(),
               text.c_str());
    m_state = kResolved;
    return;
  }
  TraceMessage(5, "STATIC_RESOLVER: domain=%s\n", text.c_str());
  LogMessage(kLogNotice, kLogChannelSystem,
             "Domain %s was found through configured forward route, will forwarded to domain %s, querying DNS...",
             m_domain.c_str(), text.c_str());
}

// --------------------------------------------------------- CDynamicResolver

CDynamicResolver::CDynamicResolver(std::string name, std::vector<std::string> routes, CTTDMXCache* mx_cache,
                                   CTTDUnresolvedCache* unresolved_cache, DnsBackend* backend)
    : CStaticResolver(std::move(name), std::move(routes), backend),
      m_mx_cache(mx_cache),
      m_unresolved_cache(unresolved_cache) {}

bool CDynamicResolver::IsTemporary(int query_result) {
  return query_result == 0 || query_result == kTryAgain || query_result == kBadAnswer || query_result == kResolverSetup;
}

std::string CDynamicResolver::Resolve(const std::string& address, bool skip_routes) {
  CStaticResolver::Resolve(address, skip_routes);
  if (m_state == kResolved || m_state == kUnresolved) return m_domain;
  try {
    ResolveByDNS();
  } catch (...) {
    m_state = kUnresolved;
  }
  return m_domain;
}

void CDynamicResolver::ResolveByDNS() {
  PostStatEvent(StatId::kDnsQueries, 1);
  m_state = kResolving;
  const char* domain = m_domain.c_str();

  if (m_unresolved_cache && m_unresolved_cache->Contains(m_domain)) {
    m_state = kUnresolved;
    TraceMessage(5, "DYNAMIC_RESOLVER: unresolved domain found in cache\n");
    LogMessage(kLogDebug, kLogChannelSystem, "Domain <%s> found in the unresolved cache.", domain);
    PostStatEvent(StatId::kDnsFailed, 1);
    PostStatEvent(StatId::kDnsThroughCache, 1);
    return;
  }
  if (m_mx_cache && m_mx_cache->GetAddresses(m_domain, m_addresses)) {
    TraceMessage(5, "DYNAMIC_RESOLVER: resolved in cache\n");
    LogMessage(kLogDebug, kLogChannelSystem, "Domain <%s> resolved in cache.", domain);
    PostStatEvent(StatId::kDnsThroughCache, 1);
    m_state = kResolved;
    return;
  }

  std::vector<MXHost> hosts;
  const int count = QueryMX(m_domain, hosts);
  if (count <= 0) {
    PostStatEvent(StatId::kDnsFailed, 1);
    TraceMessage(5, "DYNAMIC_RESOLVER: cannot resolve host=%s\n", domain);
    if (IsTemporary(count)) {
      // No proof that the domain is wrong: it is not remembered as
      // unresolved, and delivery tries again later.
      m_state = kTemporaryFailure;
      LogMessage(kLogNotice, kLogChannelSystem, "Domain <%s> cannot be resolved now (temporary DNS failure).", domain);
      return;
    }
    if (m_unresolved_cache) m_unresolved_cache->Add(m_domain, m_unresolved_cache->GetPeriod(), 0);
    m_state = kUnresolved;
    LogMessage(kLogNotice, kLogChannelSystem, "Domain <%s> cannot be resolved.", domain);
    return;
  }
  ResolveMXHosts(hosts);
}

void CDynamicResolver::ResolveMXHosts(const std::vector<MXHost>& hosts) {
  const char* domain = m_domain.c_str();
  bool any = false;
  for (const auto& mx : hosts) {
    const std::string text = mx.name + ":25";
    const int ttl = static_cast<int>(std::min<uint32_t>(mx.ttl, 0x7fffffff));
    TraceMessage(5, "DYNAMIC_RESOLVER: mx=%s,ttl=%d,pref=%d\n", text.c_str(), ttl, mx.preference);
    LogMessage(kLogDebug, kLogChannelSystem, "MX-record for domain <%s>: MX=%s, TTL=%d, PREF=%d.", domain, text.c_str(),
               ttl, mx.preference);
    std::vector<addr_t> found;
    if (!ResolveHostPort(mx.name, "25", found)) continue;
    any = true;
    if (m_mx_cache && ttl > m_mx_cache->GetPeriod()) {
      for (const auto& a : found) {
        m_mx_cache->Add(m_domain, a, ttl, mx.preference);
        TraceMessage(5, "DYNAMIC_RESOLVER: cached\n");
        LogMessage(kLogDebug, kLogChannelSystem, "%s", "MX-record cached.");
      }
    } else {
      LogMessage(kLogDebug, kLogChannelSystem, "%s", "MX-record not cached.");
    }
    for (auto& a : found) m_addresses.push_back(std::move(a));
  }
  if (any) {
    m_state = kResolved;
    return;
  }
  // The MX hosts may get their addresses later: a temporary failure, not
  // remembered in the unresolved cache.
  m_state = kTemporaryFailure;
  PostStatEvent(StatId::kDnsFailed, 1);
  TraceMessage(5, "DYNAMIC_RESOLVER: cannot resolve IP address for MX-host=%s\n", domain);
  LogMessage(kLogNotice, kLogChannelSystem, "IP address of MX-host <%s> cannot be resolved.", domain);
}

int CDynamicResolver::QueryMX(const std::string& domain, std::vector<MXHost>& hosts) {
  hosts.clear();
  if (!Backend().InitResolver()) {
    TraceMessage(5, "%s\n", "DYNAMIC_RESOLVER: res_init call failed.");
    LogMessage(kLogError, kLogChannelSystem, "%s", "DNS resolver initialization failed.");
    return kResolverSetup;
  }
  std::vector<unsigned char> answer(kAnswerSize);
  int h_error = 0;
  int length = Backend().QueryMX(domain, answer.data(), kAnswerSize, h_error);
  if (length < 0) {
    switch (h_error) {
      case TRY_AGAIN:
      case NETDB_INTERNAL:
        return kTryAgain;
      case NO_RECOVERY:
      case NO_DATA: {
        // No MX record: the name itself is the mail host when it has an address.
        std::vector<addr_t> found;
        const int rc = Backend().LookupIPv4(domain, "25", found);
        if (rc != 0) {
          const char* error = gai_strerror(rc);
          TraceMessage(5, "DYNAMIC_RESOLVER: getaddrinfo error: %s\n", error);
          LogMessage(kLogError, kLogChannelSystem, "DNS resolver error: %s.", error);
          return rc == EAI_NONAME || rc == EAI_NODATA ? kNoAddress : kTryAgain;
        }
        hosts.push_back(MXHost{domain, 0, 0});
        return 1;
      }
      default:
        return kNotFound;
    }
  }
  length = std::min(length, kAnswerSize);
  if (!ParseMXAnswer(std::span<const unsigned char>(answer.data(), static_cast<size_t>(length)), hosts)) {
    hosts.clear();
    return kBadAnswer;
  }
  OrderMXHosts(hosts, NowTime() % 2 == 0);
  return static_cast<int>(hosts.size());
}
