// CResolver, CStaticResolver and CDynamicResolver: the next hop by forward
// routes, the caches and MX lookups.
#include "gateway/smtp/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "template/wildcard.h"

namespace {

// Statistics counters of the resolver.

constexpr int kAnswerSize = 8192;

// A port text of a route target: a decimal number from 1 to 65535.
bool IsPort(const std::string& text) {
  // The digit test keeps out the signs and blanks strtol would accept, and five digits cannot
  // overflow a long. "0" and "65536" pass this line and fail the range check below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port > 0 && port <= 65535;
}

}  // namespace

// ---------------------------------------------------------------- CResolver

CResolver::CResolver(std::string name, DnsBackend* backend)
    : name_(std::move(name)), backend_(backend ? backend : &SystemDnsBackend()) {}

// The step shared by all resolvers; the derived classes call it first and go on from kDomainTaken.
// When the address cannot be split, the list from an earlier call stays, so read the state before
// the addresses.
std::string CResolver::Resolve(const std::string& address, bool /*skip_routes*/) {
  PostStatEvent(StatId::kRoutingQueries, 1);
  state_ = kResolving;
  domain_.clear();
  const auto parts = SplitMailAddress(address);
  if (!parts) {
    state_ = kUnresolved;
    return domain_;
  }
  // Lower case here lets the route masks, which are lowered too, and the cache keys agree whatever
  // case the sender used.
  domain_ = ToLowerString(parts->domain);
  addresses_.clear();
  state_ = kDomainTaken;
  return domain_;
}

// Results are gathered in a local list and moved to out after success, behind whatever out already
// holds.
bool CResolver::ResolveHostPort(const std::string& host, const std::string& port, std::vector<addr_t>& out) {
  std::vector<addr_t> found;
  const int rc = backend_->LookupIPv4(host, port, found);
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

// "[mx.example:2525]" gives "mx.example:2525" and false, "[mx.example]" gives "mx.example:25" and
// false, and "relay.example:99" gives "relay.example" and true, its port dropped.
bool CResolver::SplitHostPort(const std::string& target, std::string& result) {
  // From here on a bracketed target has at least one character between its brackets.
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
      // A port that is not a number from 1 to 65535 falls back to 25: "[mx.example:0]" becomes
      // "mx.example:25".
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
    : CResolver(std::move(name), backend), routes_(std::move(routes)) {}

// A tab separates only when the line has no space at all. In "any   [mx.example]" the first and
// last space bound mask and target, so repeated blanks do no harm. The line must come trimmed,
// since a trailing separator would leave the target empty. target is written even when the mask
// does not match, so use it only on true.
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
  // With skip_routes the state stays kDomainTaken, from which CDynamicResolver goes on to the
  // caches and DNS.
  if (state_ != kDomainTaken || skip_routes) return domain_;
  try {
    ApplyRoutes();
  } catch (...) {
    state_ = kUnresolved;
  }
  return domain_;
}

void CStaticResolver::ApplyRoutes() {
  state_ = kResolving;
  std::string target;
  bool found = false;
  for (const auto& route : routes_) {
    std::string line = ToLowerString(route);
    TrimString(line);
    // The first matching route wins, so an "any" line hides the lines after it.
    if (FindForwardRoute(line, domain_, target)) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Back to the state before the routes were tried, so that a domain without a route is not
    // taken for one being resolved.
    state_ = kDomainTaken;
    return;
  }
  std::string text;
  const bool is_domain = SplitHostPort(target, text);
  // A bracketed target arrives here with its port after the last colon: "mx.example:2525" splits
  // into "mx.example" and "2525". Text without a colon gets port 25.
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string("25") : text.substr(colon + 1);
  if (!ResolveHostPort(host, port, addresses_)) return;
  if (!is_domain) {
    TraceMessage(5, "STATIC_RESOLVER: mx=%s\n", text.c_str());
    LogMessage(kLogDebug, kLogChannelSystem,
               "Domain %s was found through configured forward route, will forwarded to MX-host %s.", domain_.c_str(),
               text.c_str());
    state_ = kResolved;
    return;
  }
  TraceMessage(5, "STATIC_RESOLVER: domain=%s\n", text.c_str());
  LogMessage(kLogNotice, kLogChannelSystem,
             "Domain %s was found through configured forward route, will forwarded to domain %s, querying DNS...",
             domain_.c_str(), text.c_str());
}

// --------------------------------------------------------- CDynamicResolver

CDynamicResolver::CDynamicResolver(std::string name, std::vector<std::string> routes, CTTDMXCache* mx_cache,
                                   CTTDUnresolvedCache* unresolved_cache, DnsBackend* backend)
    : CStaticResolver(std::move(name), std::move(routes), backend),
      mx_cache_(mx_cache),
      unresolved_cache_(unresolved_cache) {}

// 0 means the answer was readable but held no MX host. The two errors not listed, kNoAddress and
// kNotFound, are the final ones, which ResolveByDNS puts into the unresolved cache.
bool CDynamicResolver::IsTemporary(int query_result) {
  return query_result == 0 || query_result == kTryAgain || query_result == kBadAnswer || query_result == kResolverSetup;
}

std::string CDynamicResolver::Resolve(const std::string& address, bool skip_routes) {
  CStaticResolver::Resolve(address, skip_routes);
  // Only these two states end the work after the routes; kDomainTaken and kResolving both continue
  // with the caches and DNS.
  if (state_ == kResolved || state_ == kUnresolved) return domain_;
  try {
    ResolveByDNS();
  } catch (...) {
    state_ = kUnresolved;
  }
  return domain_;
}

// Asks the cheapest source first: the unresolved cache, the MX cache, then the DNS. Either cache
// may be null and is then passed over. Each way out sets a final state, and an exception is turned
// into kUnresolved by Resolve.
void CDynamicResolver::ResolveByDNS() {
  PostStatEvent(StatId::kDnsQueries, 1);
  state_ = kResolving;
  const char* domain = domain_.c_str();

  if (unresolved_cache_ && unresolved_cache_->Contains(domain_)) {
    state_ = kUnresolved;
    TraceMessage(5, "DYNAMIC_RESOLVER: unresolved domain found in cache\n");
    LogMessage(kLogDebug, kLogChannelSystem, "Domain <%s> found in the unresolved cache.", domain);
    PostStatEvent(StatId::kDnsFailed, 1);
    PostStatEvent(StatId::kDnsThroughCache, 1);
    return;
  }
  if (mx_cache_ && mx_cache_->GetAddresses(domain_, addresses_)) {
    TraceMessage(5, "DYNAMIC_RESOLVER: resolved in cache\n");
    LogMessage(kLogDebug, kLogChannelSystem, "Domain <%s> resolved in cache.", domain);
    PostStatEvent(StatId::kDnsThroughCache, 1);
    state_ = kResolved;
    return;
  }

  std::vector<MXHost> hosts;
  const int count = QueryMX(domain_, hosts);
  if (count <= 0) {
    PostStatEvent(StatId::kDnsFailed, 1);
    TraceMessage(5, "DYNAMIC_RESOLVER: cannot resolve host=%s\n", domain);
    if (IsTemporary(count)) {
      // No proof that the domain is wrong: it is not remembered as
      // unresolved, and delivery tries again later.
      state_ = kTemporaryFailure;
      LogMessage(kLogNotice, kLogChannelSystem, "Domain <%s> cannot be resolved now (temporary DNS failure).", domain);
      return;
    }
    // Only a permanent result gets here. Remembering a temporary one would make later mail for the
    // domain fail without a new query.
    if (unresolved_cache_) unresolved_cache_->Add(domain_, unresolved_cache_->GetPeriod(), 0);
    state_ = kUnresolved;
    LogMessage(kLogNotice, kLogChannelSystem, "Domain <%s> cannot be resolved.", domain);
    return;
  }
  ResolveMXHosts(hosts);
}

// hosts comes ordered by preference, so appending in this order gives addresses_ its delivery
// order. A host whose lookup fails is skipped; one that resolves is enough for kResolved.
void CDynamicResolver::ResolveMXHosts(const std::vector<MXHost>& hosts) {
  const char* domain = domain_.c_str();
  bool any = false;
  for (const auto& mx : hosts) {
    const std::string text = mx.name + ":25";
    // A TTL above 0x7fffffff would turn negative as an int and lose the comparison with the cache
    // period; 0xffffffff becomes 2147483647.
    const int ttl = static_cast<int>(std::min<uint32_t>(mx.ttl, 0x7fffffff));
    TraceMessage(5, "DYNAMIC_RESOLVER: mx=%s,ttl=%d,pref=%d\n", text.c_str(), ttl, mx.preference);
    LogMessage(kLogDebug, kLogChannelSystem, "MX-record for domain <%s>: MX=%s, TTL=%d, PREF=%d.", domain, text.c_str(),
               ttl, mx.preference);
    std::vector<addr_t> found;
    if (!ResolveHostPort(mx.name, "25", found)) continue;
    any = true;
    // Only a TTL longer than the cache's period is stored: with a period of 600, a TTL of 3600 is
    // cached and one of 600 is not.
    if (mx_cache_ && ttl > mx_cache_->GetPeriod()) {
      for (const auto& a : found) {
        mx_cache_->Add(domain_, a, ttl, mx.preference);
        TraceMessage(5, "DYNAMIC_RESOLVER: cached\n");
        LogMessage(kLogDebug, kLogChannelSystem, "%s", "MX-record cached.");
      }
    } else {
      LogMessage(kLogDebug, kLogChannelSystem, "%s", "MX-record not cached.");
    }
    // The addresses are moved out of found, so this has to follow the loop that hands them to the
    // cache.
    for (auto& a : found) addresses_.push_back(std::move(a));
  }
  if (any) {
    state_ = kResolved;
    return;
  }
  // The MX hosts may get their addresses later: a temporary failure, not
  // remembered in the unresolved cache.
  state_ = kTemporaryFailure;
  PostStatEvent(StatId::kDnsFailed, 1);
  TraceMessage(5, "DYNAMIC_RESOLVER: cannot resolve IP address for MX-host=%s\n", domain);
  LogMessage(kLogNotice, kLogChannelSystem, "IP address of MX-host <%s> cannot be resolved.", domain);
}

int CDynamicResolver::QueryMX(const std::string& domain, std::vector<MXHost>& hosts) {
  hosts.clear();
  // The system backend works on the calling thread's resolver state, so this runs before each
  // query and not once for the process.
  if (!Backend().InitResolver()) {
    TraceMessage(5, "%s\n", "DYNAMIC_RESOLVER: res_init call failed.");
    LogMessage(kLogError, kLogChannelSystem, "%s", "DNS resolver initialization failed.");
    return kResolverSetup;
  }
  std::vector<unsigned char> answer(kAnswerSize);
  int h_error = 0;
  int length = Backend().QueryMX(domain, answer.data(), kAnswerSize, h_error);
  if (length < 0) {
    // Sorts the resolver's error into retry, address fallback or final. HOST_NOT_FOUND takes the
    // default branch and becomes kNotFound.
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
          // These two codes say that the name has no address, which is final; other lookup errors
          // may pass and are reported as kTryAgain.
          return rc == EAI_NONAME || rc == EAI_NODATA ? kNoAddress : kTryAgain;
        }
        hosts.push_back(MXHost{domain, 0, 0});
        return 1;
      }
      default:
        return kNotFound;
    }
  }
  // res_query may return the full length of an answer that was cut to fit the buffer: 9000 is
  // reduced to 8192, or the span would reach past the vector.
  length = std::min(length, kAnswerSize);
  if (!ParseMXAnswer(std::span<const unsigned char>(answer.data(), static_cast<size_t>(length)), hosts)) {
    hosts.clear();
    return kBadAnswer;
  }
  // The parity of the current second changes which of several equally preferred hosts comes first.
  // The list is also cut to kMaxMXHosts here, so the count returned is at most 4, and 0 when no MX
  // record was read.
  OrderMXHosts(hosts, NowTime() % 2 == 0);
  return static_cast<int>(hosts.size());
}
