// The sender check of DenyUnresolvedMailfrom against dnsmasq in a private
// namespace (run_in_namespace.sh): only a domain the DNS says does not exist
// is refused for good; a DNS that cannot answer asks the client to retry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "session_runner.h"

namespace {

TEST(SmtpSenderDns, TemporaryDnsFailureIsATemporaryRefusal) {
  if (!std::getenv("VESTRA_DNS_NAMESPACE")) GTEST_SKIP() << "needs the DNS namespace of run_in_namespace.sh";
  smtptest::SessionRunner runner(std::map<std::string, std::string>{{"DenyUnresolvedMailfrom", "yes"}});
  smtptest::RawClient c(runner.port());
  ASSERT_EQ(c.Reply(), "220 gw.test ESMTP\r\n");
  c.Send("EHLO client.test\r\n");
  ASSERT_EQ(c.Reply().substr(0, 4), "250-");
  struct Case {
    const char* sender;
    const char* reply;
  } const cases[] = {
      {"a@x.tempfail.test", "451 4.4.3 Temporary failure in name resolution\r\n"},
      {"a@nx.test", "550 5.1.2 Requested action not taken: mailbox unavailable\r\n"},
      {"a@two.test", "250 2.1.0 OK\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sender);
    c.Send(std::string("MAIL FROM:<") + k.sender + ">\r\n");
    EXPECT_EQ(c.Reply(20000), k.reply);
  }
}

}  // namespace
