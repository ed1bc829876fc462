// Socket addresses and the caches that forget entries at their expiry: keys,
// order, purge times and the addresses they give.
#include "gateway/core/ttd_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/tests/support/ipv4_addr.h"

namespace {
// Both parts reach MakeIPv4Addr in network byte order: inet_pton already writes s_addr that way,
// so only the port goes through htons.
addr_t V4(const char* ip, uint16_t port = 25) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return MakeIPv4Addr(a.s_addr, htons(port));
}

// inet_ntoa returns a static buffer that its next call overwrites; the std::string result copies
// the text out first.
std::string Ip(const addr_t& a) { return inet_ntoa(reinterpret_cast<const sockaddr_in*>(a.address())->sin_addr); }

class CacheTest : public ::testing::Test {
 protected:
  // A cache reads NowTime() in its constructor to set its first purge time, so the fake clock must
  // be installed before a test body builds one.
  void SetUp() override { SetCurrentClock(&clock_); }
  void TearDown() override { SetCurrentClock(nullptr); }
  // The absolute times expected below count from this start: a lifetime of 300 given before the
  // clock moves expires at 1'000'300.
  FakeClock clock_{1'000'000};
};
}  // namespace

TEST(Addr, CopiesAreDeepAndBufferHasSixteenBytes) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  addr_t a(AF_INET, SOCK_STREAM, 6, bytes, sizeof bytes);
  addr_t b = a;
  EXPECT_NE(a.address(), b.address());
  EXPECT_EQ(b.length(), 4u);
  EXPECT_EQ(std::memcmp(b.address(), bytes, 4), 0);
  const auto* raw = reinterpret_cast<const uint8_t*>(b.address());
  // Only 4 of the 16 buffer bytes were supplied; the other 12 must read as zero.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(raw[i], 0);
  addr_t moved = std::move(b);
  EXPECT_FALSE(b.has_address());
  EXPECT_TRUE(moved.has_address());
}

TEST(Addr, OrderingUsesAddressThenPortOnly) {
  addr_t empty;
  EXPECT_LT(empty, V4("10.0.0.1"));
  // Two empty addresses must be equivalent, since std::set needs a strict ordering in which
  // nothing is less than itself.
  EXPECT_FALSE(empty < addr_t());
  EXPECT_LT(V4("10.0.0.1", 25), V4("10.0.0.1", 26));
  addr_t other_family = V4("10.0.0.1");
  other_family.family = AF_INET6;
  other_family.protocol = 17;
  // Neither side being less makes the two equivalent, so a set cache treats them as one entry
  // although family and protocol differ.
  EXPECT_FALSE(other_family < V4("10.0.0.1"));
  EXPECT_FALSE(V4("10.0.0.1") < other_family);
}

TEST_F(CacheTest, SetContainsUntilAPurgeAtOrAfterTheExpiry) {
  CTTDUnreachableCache cache;  // period 1800: first purge at 1'001'800
  EXPECT_FALSE(cache.Contains(V4("10.0.0.1")));
  cache.Add(V4("10.0.0.1"), 60, 0);
  EXPECT_TRUE(cache.Contains(V4("10.0.0.1")));
  clock_.Advance(100);  // expired, but the purge time has not come
  EXPECT_TRUE(cache.Contains(V4("10.0.0.1")));
  // The clock now stands at exactly 1'001'800. The purge check uses >=, so this lookup already
  // sweeps, and the expiry 1'000'060 is dropped.
  clock_.Advance(1700);  // purge runs
  EXPECT_FALSE(cache.Contains(V4("10.0.0.1")));
}

TEST_F(CacheTest, SetKeysOnTagAndEquivalentValue) {
  CTTDUnreachableCache cache;
  cache.Add(V4("10.0.0.1", 25), 60, 0);
  cache.Add(V4("10.0.0.1", 25), 120, 0);  // renews
  cache.Add(V4("10.0.0.1", 26), 60, 0);   // another port: another entry
  addr_t udp = V4("10.0.0.1", 25);
  udp.protocol = 17;
  cache.Add(udp, 120, 0);  // only family/protocol differ: the same entry
  cache.Add(V4("10.0.0.2"), 60, 5);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Contains(V4("10.0.0.2"))) << "entries with a tag are never found";

  // The purge falls at 1'000'090. Port 26 expires at 1'000'060 and goes; port 25 was last added
  // with 120, so it expires at 1'000'120 and stays.
  cache.SetPeriod(90);  // purge at now + 90: the port-26 entry goes, the renewed one stays
  clock_.Advance(90);
  EXPECT_TRUE(cache.Contains(V4("10.0.0.1", 25)));
  EXPECT_FALSE(cache.Contains(V4("10.0.0.1", 26)));
}

TEST_F(CacheTest, PurgeTimeFollowsTheEarliestSurvivingExpiry) {
  CTTDUnresolvedCache cache;  // period 3600
  EXPECT_EQ(cache.GetPeriod(), 3600);
  cache.Add("b.example", 500, 0);
  cache.Add("a.example", 10, 0);  // first in container order
  cache.Add("c.example", 300, 0);
  cache.SetPeriod(5);
  clock_.Advance(5);
  EXPECT_TRUE(cache.Contains("a.example"));  // nothing expired yet
  // The sweep ran at 1'000'005 and dropped nothing. Its candidate starts as the first entry's
  // expiry, 1'000'010, and neither 1'000'500 nor 1'000'300 is below that.
  EXPECT_EQ(cache.GetPurgeTime(), 1'000'010);
  clock_.Advance(5);
  EXPECT_FALSE(cache.Contains("a.example"));
  // "a" was first and got removed: the next purge time is its (past) expiry.
  EXPECT_EQ(cache.GetPurgeTime(), 1'000'010);
  EXPECT_TRUE(cache.Contains("c.example"));
  // The stored purge time was already reached, so the lookup of c.example swept again. Now
  // b.example is first with 1'000'500, and c.example's earlier 1'000'300 replaces it as candidate.
  EXPECT_EQ(cache.GetPurgeTime(), 1'000'300);
}

TEST_F(CacheTest, EmptyPurgeSchedulesNowPlusPeriod) {
  CTTDUnresolvedCache cache;
  clock_.Advance(3600);
  EXPECT_FALSE(cache.Contains("x"));
  // With no entries there is no expiry to follow, so the sweep at 1'003'600 adds the period of
  // 3600 to the current time.
  EXPECT_EQ(cache.GetPurgeTime(), 1'000'000 + 7200);
}

TEST_F(CacheTest, MapFindSortsByTagThenAddressStably) {
  CTTDMXCache cache;
  cache.Add("example.org", V4("10.0.0.9"), 600, 20);
  cache.Add("example.org", V4("10.0.0.5"), 600, 10);
  cache.Add("example.org", V4("10.0.0.3"), 600, 10);
  cache.Add("example.org", V4("10.0.0.3"), 900, 10);  // the same address twice
  std::vector<CTTDCacheValue<addr_t>> found;
  ASSERT_TRUE(cache.Find("example.org", found));
  ASSERT_EQ(found.size(), 4u);
  // Tag 10 comes before tag 20, and within tag 10 the lower address comes first, which nearly
  // reverses the order of insertion.
  const char* order[] = {"10.0.0.3", "10.0.0.3", "10.0.0.5", "10.0.0.9"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Ip(found[i].value), order[i]);
  EXPECT_EQ(found[0].expiry, 1'000'600);  // insertion order kept among equals
  EXPECT_EQ(found[1].expiry, 1'000'900);
  EXPECT_EQ(found[3].tag, 20);
}

TEST_F(CacheTest, GetAddressesAppendsOrLeavesTheOutputAlone) {
  CTTDMXCache cache;
  std::vector<addr_t> out{V4("192.0.2.1")};
  EXPECT_FALSE(cache.GetAddresses("none.example", out));
  EXPECT_EQ(out.size(), 1u);
  cache.Add("example.org", V4("10.0.0.2"), 600, 0);
  EXPECT_TRUE(cache.GetAddresses("example.org", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Ip(out[1]), "10.0.0.2");
}

TEST_F(CacheTest, MapPurgeDropsEveryEntryOfAKeyWithAnExpiredOne) {
  CTTDMXCache cache;
  cache.SetPeriod(100);
  cache.Add("example.org", V4("10.0.0.1"), 50, 10);
  cache.Add("example.org", V4("10.0.0.2"), 5000, 20);
  cache.Add("other.example", V4("10.0.0.3"), 5000, 10);
  clock_.Advance(100);
  std::vector<addr_t> out;
  EXPECT_FALSE(cache.GetAddresses("example.org", out));
  EXPECT_TRUE(cache.GetAddresses("other.example", out));
  EXPECT_EQ(cache.Size(), 1u);
}
