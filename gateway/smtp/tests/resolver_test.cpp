// The next-hop resolver against canned DNS: forward routes, MX preference,
// four hosts at most, and what is cached for how long.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/tests/dns_builder.h"
#include "gateway/core/tests/support/ipv4_addr.h"

namespace {

// Canned DNS: MX answers (or resolver errors) per domain, IPv4 addresses per
// host name; counts the queries it answers.
class FakeDns : public DnsBackend {
 public:
  // Set init_ok to false to imitate a resolver that cannot start.
  bool InitResolver() override { return init_ok; }
  int QueryMX(const std::string& domain, unsigned char* answer, int size, int& h_error) override {
    // Counted before the outcome is known, so failed queries count too. Tests read this to tell a
    // cached result from a new question.
    ++mx_queries[domain];
    // An entry in errors wins over a canned answer. A domain in neither map does not exist:
    // HOST_NOT_FOUND.
    if (auto e = errors.find(domain); e != errors.end()) {
      h_error = e->second;
      return -1;
    }
    auto a = answers.find(domain);
    if (a == answers.end()) {
      h_error = HOST_NOT_FOUND;
      return -1;
    }
    // Clipped to the caller's buffer, and the clipped length is returned, so the caller never
    // counts bytes that were not written.
    const int length = std::min(size, static_cast<int>(a->second.size()));
    std::copy_n(a->second.begin(), length, answer);
    return length;
  }
  int LookupIPv4(const std::string& host, const std::string& port, std::vector<addr_t>& out) override {
    ++lookups[host];
    auto h = hosts.find(host);
    if (h == hosts.end()) return EAI_NONAME;
    // The map holds addresses in host order. std::stoi throws on text without a leading number, so
    // a port such as "smtp" must have been replaced by a number before the lookup.
    for (uint32_t ip : h->second) out.push_back(MakeIPv4Addr(htonl(ip), htons(static_cast<uint16_t>(std::stoi(port)))));
    return 0;
  }

  // Replaces an earlier answer for the domain. The records keep the order given, which lets tests
  // hand over unsorted preferences.
  void MX(const std::string& domain, std::vector<std::tuple<uint16_t, std::string, uint32_t>> records) {
    DnsAnswerBuilder b(domain, 0);
    for (const auto& [pref, name, ttl] : records) b.AddMX(domain, pref, name, ttl);
    answers[domain] = b.Bytes();
  }

  bool init_ok = true;
  std::map<std::string, std::vector<unsigned char>> answers;
  std::map<std::string, int> errors;
  std::map<std::string, std::vector<uint32_t>> hosts;
  std::map<std::string, int> mx_queries;
  std::map<std::string, int> lookups;
};

// Reads the address as sockaddr_in, so it is for IPv4 entries alone, which is all that FakeDns
// produces.
std::string Text(const addr_t& a) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(a.address());
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

std::vector<std::string> Texts(const std::vector<addr_t>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(Text(a));
  return out;
}

using Strings = std::vector<std::string>;

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver and caches then run on test time, which moves only when a test advances it.
    SetCurrentClock(&clock_);
    // Records are cached when their TTL is above this period, so the TTL of 600 used below leaves
    // example.org uncached.
    mx_cache_.SetPeriod(1200);
    unresolved_cache_.SetPeriod(1200);
    dns_.hosts["mx1.example.org"] = {0x0a000001};
    dns_.hosts["mx2.example.org"] = {0x0a000002};
    dns_.hosts["relay.test"] = {0x0a000009};
    dns_.MX("example.org", {{20, "mx2.example.org", 600}, {10, "mx1.example.org", 600}});
  }
  // The clock is a member of the fixture and dies with it, so the global pointer must be cleared
  // first.
  void TearDown() override { SetCurrentClock(nullptr); }

  CDynamicResolver Make(Strings routes = {}) {
    // Resolvers made in one test share the fixture's caches and DNS, so a result cached by one is
    // visible to the next.
    return CDynamicResolver("", std::move(routes), &mx_cache_, &unresolved_cache_, &dns_);
  }

  // The second decides how equal preferences are ordered: odd keeps the order of the answer, even
  // swaps it.
  FakeClock clock_{1'000'000'001};  // an odd second
  FakeDns dns_;
  CTTDMXCache mx_cache_;
  CTTDUnresolvedCache unresolved_cache_;
};

TEST_F(ResolverTest, DomainIsLowerCasedAndAddressWithoutAtIsUnresolved) {
  auto r = Make();
  EXPECT_EQ(r.Resolve("User@Example.ORG", false), "example.org");
  EXPECT_EQ(r.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"10.0.0.1:25", "10.0.0.2:25"}));

  EXPECT_EQ(r.Resolve("postmaster", false), "");
  EXPECT_EQ(r.GetState(), CResolver::kUnresolved);
  // The map has one entry for each domain asked, so "postmaster" caused no query.
  EXPECT_EQ(dns_.mx_queries.size(), 1u);
}

TEST_F(ResolverTest, ForwardRoutesToHosts) {
  // A route in brackets replaces the DNS result. An empty, zero or non-numeric port becomes 25.
  // "*.example.org" matches sub.example.org but not example.org itself, and a route without a
  // separator is ignored.
  struct Case {
    std::string route;
    std::string recipient;
    Strings addresses;  // empty: no route applies, the DNS decides
  } const cases[] = {
      {"any [127.0.0.5]", "a@example.org", {"127.0.0.5:25"}},
      {"ANY\t[127.0.0.5]", "a@example.org", {"127.0.0.5:25"}},
      {"  any   ignored   [127.0.0.5:2525]\r\n", "a@example.org", {"127.0.0.5:2525"}},
      {"any [127.0.0.5:]", "a@example.org", {"127.0.0.5:25"}},
      {"any [127.0.0.5:0]", "a@example.org", {"127.0.0.5:25"}},
      {"any [127.0.0.5:smtp]", "a@example.org", {"127.0.0.5:25"}},
      {"*.example.org [127.0.0.6]", "a@sub.example.org", {"127.0.0.6:25"}},
      {"*.example.org [127.0.0.6]", "a@example.org", {}},
      {"other.org [127.0.0.6]", "a@example.org", {}},
      {"no-separator", "a@example.org", {}},
  };
  // The fake knows no numeric addresses by itself, so they are entered like host names.
  dns_.hosts["127.0.0.5"] = {0x7f000005};
  dns_.hosts["127.0.0.6"] = {0x7f000006};
  dns_.MX("sub.example.org", {{10, "mx1.example.org", 600}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " / " + c.recipient);
    // Cleared for each case, so the checks below see the queries of this case alone.
    dns_.mx_queries.clear();
    auto r = Make({c.route});
    r.Resolve(c.recipient, false);
    EXPECT_EQ(r.GetState(), CResolver::kResolved);
    if (c.addresses.empty()) {
      // A query for the domain shows that the route was passed over.
      EXPECT_EQ(dns_.mx_queries.size(), 1u);
    } else {
      EXPECT_EQ(Texts(r.GetAddresses()), c.addresses);
      EXPECT_TRUE(dns_.mx_queries.empty());
    }
  }
}

TEST_F(ResolverTest, FirstMatchingRouteWinsAndSkipFlagIgnoresRoutes) {
  dns_.hosts["127.0.0.5"] = {0x7f000005};
  dns_.hosts["127.0.0.6"] = {0x7f000006};
  auto r = Make({"*.org [127.0.0.6]", "any [127.0.0.5]"});
  r.Resolve("a@example.org", false);
  EXPECT_EQ(Texts(r.GetAddresses()), Strings{"127.0.0.6:25"});
  // With the flag set the same resolver goes to the DNS, and the new addresses replace those of
  // the call before.
  r.Resolve("a@example.org", true);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"10.0.0.1:25", "10.0.0.2:25"}));
}

TEST_F(ResolverTest, RouteToDomainPutsItsAddressesFirstThenTheMXHosts) {
  // Without brackets the target is a domain: its port 2525 is dropped, and its address is put
  // before the MX hosts instead of replacing them.
  auto r = Make({"any relay.test:2525"});
  // The return value names the recipient's domain, not the route's target.
  EXPECT_EQ(r.Resolve("a@example.org", false), "example.org");
  EXPECT_EQ(r.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"10.0.0.9:25", "10.0.0.1:25", "10.0.0.2:25"}));

  // A route whose lookup fails leaves the domain to the DNS alone.
  auto failing = Make({"any [unknown.host]"});
  failing.Resolve("a@example.org", false);
  EXPECT_EQ(failing.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(failing.GetAddresses()), (Strings{"10.0.0.1:25", "10.0.0.2:25"}));
}

TEST_F(ResolverTest, SplitHostPort) {
  // True means a domain, given back without its port. False means a bracketed host, given back
  // with a port, where an empty, zero or out-of-range one such as 99999 becomes 25.
  struct Case {
    std::string target;
    bool domain;
    std::string result;
  } const cases[] = {
      {"ab", true, "ab"},
      {"[1.2.3.4]", false, "1.2.3.4:25"},
      {"[h:2525]", false, "h:2525"},
      {"[h:]", false, "h:25"},
      {"[h:0]", false, "h:25"},
      {"[h:99999]", false, "h:25"},
      {"relay.test:2525", true, "relay.test"},
  };
  for (const auto& c : cases) {
    std::string result;
    EXPECT_EQ(CResolver::SplitHostPort(c.target, result), c.domain) << c.target;
    EXPECT_EQ(result, c.result) << c.target;
  }
}

TEST_F(ResolverTest, EqualPreferencesFollowTheSecondAndOnlyFourHostsAreTaken) {
  dns_.hosts["a"] = {1};
  dns_.hosts["b"] = {2};
  dns_.hosts["c"] = {3};
  // c stands first in the answer but has the higher preference number, so it must end up last; a
  // and b tie.
  dns_.MX("three.test", {{20, "c", 60}, {10, "a", 60}, {10, "b", 60}});
  auto r = Make();
  r.Resolve("x@three.test", false);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"0.0.0.1:25", "0.0.0.2:25", "0.0.0.3:25"}));
  // The next second is even, so a and b swap. The TTL of 60 keeps the answer out of the cache, and
  // the second call orders it afresh.
  clock_.Advance(1);
  r.Resolve("x@three.test", false);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"0.0.0.2:25", "0.0.0.1:25", "0.0.0.3:25"}));

  for (uint32_t i = 1; i <= 6; ++i) dns_.hosts["h" + std::to_string(i)] = {i};
  // Listed worst first, so taking four before sorting would return h6 to h3.
  dns_.MX("six.test", {{60, "h6", 60}, {50, "h5", 60}, {40, "h4", 60}, {30, "h3", 60}, {20, "h2", 60}, {10, "h1", 60}});
  r.Resolve("x@six.test", false);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"0.0.0.1:25", "0.0.0.2:25", "0.0.0.3:25", "0.0.0.4:25"}));
}

TEST_F(ResolverTest, AddressOnlyDomainIsItsOwnMailHostAndNeverCached) {
  // NO_DATA means that the name exists without MX records, so the address of the domain itself is
  // tried.
  dns_.errors["aonly.test"] = NO_DATA;
  dns_.hosts["aonly.test"] = {0x0a000005};
  auto r = Make();
  r.Resolve("x@aonly.test", false);
  EXPECT_EQ(r.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(r.GetAddresses()), Strings{"10.0.0.5:25"});
  EXPECT_EQ(mx_cache_.Size(), 0u);
}

TEST_F(ResolverTest, LongLivedMXRecordsAreCached) {
  // Caching goes by single record: 3600 is above the period of 1200, while 1200 only equals it.
  dns_.MX("long.test", {{10, "mx1.example.org", 3600}, {20, "mx2.example.org", 1200}});
  auto r = Make();
  r.Resolve("x@long.test", false);
  EXPECT_EQ(mx_cache_.Size(), 1u);  // TTL 1200 is not above the period
  r.Resolve("x@long.test", false);
  EXPECT_EQ(dns_.mx_queries["long.test"], 1);
  EXPECT_EQ(r.GetState(), CResolver::kResolved);
  // The first call could use both hosts. The cached result has just mx1, since mx2 was not stored.
  EXPECT_EQ(Texts(r.GetAddresses()), Strings{"10.0.0.1:25"});
}

TEST_F(ResolverTest, PermanentFailuresAreCachedForTheUnresolvedPeriod) {
  // Set apart from the MX period of 1200, to show that failures expire by their own period.
  unresolved_cache_.SetPeriod(600);
  dns_.errors["nope.test"] = HOST_NOT_FOUND;
  // No address is registered either, so the fallback to the domain's own address fails and the
  // failure is permanent.
  dns_.errors["noaddr.test"] = NO_DATA;
  for (const std::string domain : {"nope.test", "noaddr.test"}) {
    SCOPED_TRACE(domain);
    auto r = Make();
    r.Resolve("x@" + domain, false);
    EXPECT_EQ(r.GetState(), CResolver::kUnresolved);
    r.Resolve("x@" + domain, false);
    EXPECT_EQ(r.GetState(), CResolver::kUnresolved);
    EXPECT_EQ(dns_.mx_queries[domain], 1);
  }
  // One second beyond the period of 600, so the stored failures no longer hold.
  clock_.Advance(601);
  auto r = Make();
  r.Resolve("x@nope.test", false);  // expired: asked again, and cached again
  r.Resolve("x@nope.test", false);
  // One query from the loop and one after expiry; the last call was answered from the cache.
  EXPECT_EQ(dns_.mx_queries["nope.test"], 2);
}

TEST_F(ResolverTest, TemporaryFailuresAreNotCached) {
  dns_.errors["again.test"] = TRY_AGAIN;
  dns_.errors["internal.test"] = NETDB_INTERNAL;
  // A well-formed answer without records, unlike the three bytes below, which are shorter than a
  // DNS header.
  dns_.answers["empty.test"] = DnsAnswerBuilder("empty.test", 0).Bytes();
  dns_.answers["garbage.test"] = {1, 2, 3};
  // The TTL of 3600 would qualify for the cache, but a host without an address must not be stored.
  dns_.MX("nohosts.test", {{10, "unknown.host", 3600}});
  for (const std::string domain : {"again.test", "internal.test", "empty.test", "garbage.test", "nohosts.test"}) {
    SCOPED_TRACE(domain);
    auto r = Make();
    r.Resolve("x@" + domain, false);
    EXPECT_EQ(r.GetState(), CResolver::kTemporaryFailure);
    r.Resolve("x@" + domain, false);
    // Both calls reached the DNS, so a passing fault is asked about again instead of being
    // remembered.
    EXPECT_EQ(dns_.mx_queries[domain], 2);
  }
  EXPECT_EQ(unresolved_cache_.Size(), 0u);
  EXPECT_EQ(mx_cache_.Size(), 0u);

  // example.org has a good answer here, so the temporary failure comes from the failed start
  // alone.
  dns_.init_ok = false;
  auto r = Make();
  r.Resolve("x@example.org", false);
  EXPECT_EQ(r.GetState(), CResolver::kTemporaryFailure);
}

TEST_F(ResolverTest, QueryMXSkipsOtherRecordTypes) {
  DnsAnswerBuilder b("mixed.test", 0);
  b.AddA("mixed.test", 0x0a000007, 60);
  b.AddMX("mixed.test", 5, "mx1.example.org", 60);
  dns_.answers["mixed.test"] = b.Bytes();
  auto r = Make();
  std::vector<MXHost> hosts;
  // Asserted, because the lines below index hosts and would read past an empty vector.
  ASSERT_EQ(r.QueryMX("mixed.test", hosts), 1);
  EXPECT_EQ(hosts[0].name, "mx1.example.org");
  EXPECT_EQ(hosts[0].preference, 5);
}

}  // namespace
