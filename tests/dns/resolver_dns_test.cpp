// The next-hop resolver against a real DNS server through the system
// resolver. Runs only inside the namespace that run_in_namespace.sh sets up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/core/ttd_cache.h"
#include "gateway/smtp/resolver.h"

namespace {

// Reads each entry as an IPv4 sockaddr_in, so it suits only lists of IPv4 addresses. The port is
// stored in network byte order; without ntohs, port 25 would print as 6400 on a little-endian
// machine.
std::vector<std::string> Texts(const std::vector<addr_t>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.address());
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    out.push_back(std::string(ip) + ":" + std::to_string(ntohs(in->sin_port)));
  }
  return out;
}

using Strings = std::vector<std::string>;

class ResolverDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no lookup runs
    // outside the namespace.
    if (!std::getenv("VESTRA_DNS_NAMESPACE")) GTEST_SKIP() << "needs the DNS namespace of run_in_namespace.sh";
    mx_cache_.SetPeriod(1200);
    unresolved_cache_.SetPeriod(1200);
  }
  // Resolvers made within one test share the fixture's caches by pointer. gtest builds a new
  // fixture, with its own cache objects, for each test.
  CDynamicResolver Make() { return CDynamicResolver("", {}, &mx_cache_, &unresolved_cache_); }

  CTTDMXCache mx_cache_;
  CTTDUnresolvedCache unresolved_cache_;
};

TEST_F(ResolverDnsTest, TwoPreferencesInOrderAndCached) {
  auto r = Make();
  EXPECT_EQ(r.Resolve("someone@Two.Test", false), "two.test");
  ASSERT_EQ(r.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(r.GetAddresses()), (Strings{"127.0.0.11:25", "127.0.0.12:25"}));
  // One domain counts as two here, so Size() is not a count of domains.
  EXPECT_EQ(mx_cache_.Size(), 2u);  // TTL 3600 is above the period

  std::vector<MXHost> hosts;
  // ASSERT stops the test on a wrong count, before hosts[0] and hosts[1] are indexed.
  ASSERT_EQ(r.QueryMX("two.test", hosts), 2);
  EXPECT_EQ(hosts[0].name, "mx1.two.test");
  EXPECT_EQ(hosts[0].preference, 10);
  EXPECT_EQ(hosts[1].preference, 20);
  EXPECT_EQ(hosts[0].ttl, 3600u);

  auto again = Make();
  // Another recipient at the same domain, through a new resolver, must get the same addresses in
  // the same order.
  again.Resolve("other@two.test", false);
  EXPECT_EQ(again.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(again.GetAddresses()), (Strings{"127.0.0.11:25", "127.0.0.12:25"}));
}

TEST_F(ResolverDnsTest, AddressOnlyDomain) {
  auto r = Make();
  r.Resolve("someone@aonly.test", false);
  ASSERT_EQ(r.GetState(), CResolver::kResolved);
  EXPECT_EQ(Texts(r.GetAddresses()), Strings{"127.0.0.21:25"});
  // The domain's own address is used as the next hop, but it leaves no entry in the MX cache.
  EXPECT_EQ(mx_cache_.Size(), 0u);
}

TEST_F(ResolverDnsTest, NonexistentDomainIsUnresolvedAndRemembered) {
  auto r = Make();
  r.Resolve("someone@nx.test", false);
  EXPECT_EQ(r.GetState(), CResolver::kUnresolved);
  // The key is the bare domain, without the local part.
  EXPECT_TRUE(unresolved_cache_.Contains("nx.test"));
}

TEST_F(ResolverDnsTest, TimeoutIsATemporaryFailure) {
  auto r = Make();
  r.Resolve("someone@x.tempfail.test", false);
  EXPECT_EQ(r.GetState(), CResolver::kTemporaryFailure);
  // Unlike nx.test, a timeout must not record the domain as unresolved.
  EXPECT_FALSE(unresolved_cache_.Contains("x.tempfail.test"));
}

TEST_F(ResolverDnsTest, MXHostWithoutAddressIsATemporaryFailure) {
  auto r = Make();
  r.Resolve("someone@dangling.test", false);
  // An MX host without an address counts as temporary, not as a nonexistent domain.
  EXPECT_EQ(r.GetState(), CResolver::kTemporaryFailure);
  EXPECT_FALSE(unresolved_cache_.Contains("dangling.test"));
}

}  // namespace
