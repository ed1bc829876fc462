// MX answers: compression, truncated or lying answers that are never read
// past their end, preference order and duplicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/smtp/dns_answer.h"
#include "gateway/smtp/tests/dns_builder.h"

namespace {

// Checks two separate steps of MX handling. ParseMXAnswer gets wire bytes assembled by
// DnsAnswerBuilder, some damaged afterwards, and must deliver hosts in the order of the answer.
// OrderMXHosts gets host lists written by hand and must sort, drop duplicates and cut. Names
// reduces the hosts to their names, so that a test can compare a whole result, order included, at
// once.
std::vector<std::string> Names(const std::vector<MXHost>& hosts) {
  std::vector<std::string> names;
  for (const auto& h : hosts) names.push_back(h.name);
  return names;
}

TEST(DnsAnswer, ReadsMXRecordsWithCompressionAndSkipsOthers) {
  DnsAnswerBuilder b("example.org", 0);
  b.AddA("example.org", 0x7f000001, 300);
  b.AddMX("example.org", 20, "mx2.example.org", 3600);
  b.AddMX("example.org", 10, "mx1.example.org", 600);
  std::vector<MXHost> hosts;
  ASSERT_TRUE(ParseMXAnswer(b.Bytes(), hosts));
  // The A record leaves no entry, and preference 20 stays ahead of 10 because parsing does not
  // sort.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].name, "mx2.example.org");
  EXPECT_EQ(hosts[0].preference, 20);
  EXPECT_EQ(hosts[0].ttl, 3600u);
  EXPECT_EQ(hosts[1].name, "mx1.example.org");
  EXPECT_TRUE(b.UsedCompression());
}

TEST(DnsAnswer, TruncatedAnswersNeverReadPastTheEnd) {
  DnsAnswerBuilder b("example.org", 2);
  b.AddMX("example.org", 10, "mx1.example.org", 600);
  b.AddMX("example.org", 20, "mx2.example.org", 600);
  const std::vector<unsigned char> full = b.Bytes();
  // Header 12, question 17 and two records of 20 bytes make 69. The longest cut is 68, so the
  // second record is incomplete at each length and at most one host can come out.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // A copy of exactly cut bytes, so that ASan sees every read past it.
    std::vector<unsigned char> part(full.begin(), full.begin() + static_cast<long>(cut));
    std::vector<MXHost> hosts;
    const bool ok = ParseMXAnswer(part, hosts);
    // Fewer than 12 bytes cannot hold the DNS header, which must be an error. For longer cuts the
    // result is left open and just the host count is checked.
    if (cut < 12) {
      EXPECT_FALSE(ok);
    }
    EXPECT_LE(hosts.size(), 1u) << cut;
  }
}

TEST(DnsAnswer, LyingCountsAndLengths) {
  DnsAnswerBuilder b("example.org", 0);
  b.AddMX("example.org", 10, "mx1.example.org", 600);
  std::vector<unsigned char> bytes = b.Bytes();
  // The count becomes 65535 with one record present. Running out of records is no failure: the
  // host already read is kept.
  bytes[6] = 0xff;  // answer count far above the records present
  bytes[7] = 0xff;
  std::vector<MXHost> hosts;
  ASSERT_TRUE(ParseMXAnswer(bytes, hosts));
  EXPECT_EQ(Names(hosts), std::vector<std::string>{"mx1.example.org"});

  // Together with the 1 already in byte 5 this claims 4097 questions. Unlike the answer count,
  // this makes the parse fail, as the start of the answers cannot be found.
  bytes[4] = 0x10;  // question count: more questions than the answer holds
  hosts.clear();
  EXPECT_FALSE(ParseMXAnswer(bytes, hosts));

  DnsAnswerBuilder loop("example.org", 0);
  // The question ends at 12 + 17 = 29, so this record starts at offset 29, which is the offset the
  // pointer names. A parser that follows pointers without a bound would never return.
  loop.AddRaw({0xc0, 0x0c + 0x11});  // owner name: a pointer to itself
  std::vector<unsigned char> looped = loop.Bytes();
  // AddRaw does not count as a record, so the answer count is set by hand to make the parser look
  // at it.
  looped[7] = 1;
  hosts.clear();
  EXPECT_TRUE(ParseMXAnswer(looped, hosts));
  EXPECT_TRUE(hosts.empty());
}

TEST(DnsAnswer, MXDataLengthShorterThanItsName) {
  DnsAnswerBuilder b("example.org", 0);
  // The true length is 8: preference 2, label "mx1" 4, pointer 2. A length of 4 ends inside the
  // name, so the record is dropped although the remaining bytes are there.
  b.AddMXWithLength("example.org", 10, "mx1.example.org", 600, 4);
  std::vector<MXHost> hosts;
  ASSERT_TRUE(ParseMXAnswer(b.Bytes(), hosts));
  EXPECT_TRUE(hosts.empty());
}

TEST(DnsAnswer, OrderSortsAllRecordsBeforeTakingFour) {
  // The input is in descending order, so cutting to four before sorting would keep f, e, d and c
  // and lose the best host.
  std::vector<MXHost> hosts = {{"f", 60, 1}, {"e", 50, 1}, {"d", 40, 1}, {"c", 30, 1}, {"b", 20, 1}, {"a", 10, 1}};
  OrderMXHosts(hosts, false);
  EXPECT_EQ(Names(hosts), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(DnsAnswer, EqualPreferencesVaryWithTheSecond) {
  const std::vector<MXHost> hosts = {{"x20", 20, 1}, {"p10", 10, 1}, {"q10", 10, 1}};
  // With false, equal preferences keep their given order; with true they swap. x20 stays last both
  // times, as the flag must not move a host across preferences.
  auto odd = hosts;
  OrderMXHosts(odd, false);
  EXPECT_EQ(Names(odd), (std::vector<std::string>{"p10", "q10", "x20"}));
  auto even = hosts;
  OrderMXHosts(even, true);
  EXPECT_EQ(Names(even), (std::vector<std::string>{"q10", "p10", "x20"}));
}

TEST(DnsAnswer, NeighbouringDuplicatesIgnoringCaseAreDropped) {
  std::vector<MXHost> hosts = {{"MX.example.org", 10, 1}, {"mx.example.org", 10, 1}, {"other", 20, 1}};
  OrderMXHosts(hosts, false);
  // The first spelling survives, with its case unchanged.
  EXPECT_EQ(Names(hosts), (std::vector<std::string>{"MX.example.org", "other"}));
}

}  // namespace
