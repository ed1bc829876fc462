// Delivery through the DNS: runs inside run_in_namespace.sh, where dnsmasq
// answers for mx.test with two MX hosts. The preferred one (127.0.0.11)
// refuses connections; the second (127.0.0.12) is an smtp-sink on port 25.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/delivery/delivery_fixture.h"
#include "gateway/core/tests/support/ipv4_addr.h"

namespace {

TEST(DeliveryMXTest, SecondMXTakesTheMailWhenTheFirstRefuses) {
  if (!std::getenv("VESTRA_DNS_NAMESPACE")) GTEST_SKIP() << "runs only inside run_in_namespace.sh";
  if (access("/usr/sbin/smtp-sink", X_OK) != 0) GTEST_SKIP() << "smtp-sink (postfix) is not installed";

  DeliveryFixture f;
  const std::string dumps = f.Folder("dumps");
  auto sink = StartSink(dumps, 25, {}, "127.0.0.12");
  ASSERT_TRUE(sink) << "smtp-sink did not start on 127.0.0.12:25";
  CTTDMXCache mx_cache;
  CTTDUnresolvedCache unresolved_cache;
  f.settings_.mx_cache = &mx_cache;
  f.settings_.unresolved_cache = &unresolved_cache;
  ASSERT_TRUE(f.StartWorker());

  TakeStatEvents(0);
  const std::string message = "Subject: via MX\r\n\r\nhello\r\n";
  CEnvelope envelope = f.MakeEnvelope(message, {"user@mx.test"});
  ASSERT_TRUE(f.task_->AddEnvelope(envelope, "mx.test"));
  EXPECT_EQ(f.WaitDone(envelope.GetId()), esFinished);

  const auto captured = SinkDumps(dumps);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("X-Rcpt-Args: <user@mx.test>"), std::string::npos);
  EXPECT_EQ(captured[0].substr(captured[0].size() - WithLf(message).size() - 1), WithLf(message) + "\n");
  // Two addresses tried, the first failed and is now cached as unreachable.
  EXPECT_EQ(StatValues(17).size(), 2u);
  EXPECT_EQ(StatValues(21).size(), 1u);
  EXPECT_TRUE(f.unreachable_.Contains(MakeIPv4Addr(htonl(0x7f00000b), htons(25))));
  EXPECT_TRUE(f.Dsns().empty());
}

}  // namespace
