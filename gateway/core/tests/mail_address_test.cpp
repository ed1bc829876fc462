// The one split of an address into local part and domain, and the mailbox
// the access rules compare.
#include "gateway/core/mail_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The local part and domain every stage reads, for addresses whose local part
// hides an "@" (quoted, escaped) or routes by other means.
TEST(SplitMailAddress, QuotedAndEscapedLocalParts) {
  struct Case {
    const char* address;
    std::optional<std::pair<std::string, std::string>> parts;  // nullopt: no domain
  } cases[] = {
      {"a@example.org", std::pair{"a", "example.org"}},
      {"\"a@evil.test\"@example.org", std::pair{"\"a@evil.test\"", "example.org"}},
      {"a\\@evil.test@example.org", std::pair{"a\\@evil.test", "example.org"}},
      {"\"a\\\"@evil.test\"@example.org", std::pair{"\"a\\\"@evil.test\"", "example.org"}},
      {"\"a\\\\\"@example.org", std::pair{"\"a\\\\\"", "example.org"}},
      {"\"a@b\".\"c@d\"@example.org", std::pair{"\"a@b\".\"c@d\"", "example.org"}},
      {"a%evil.test@example.org", std::pair{"a%evil.test", "example.org"}},
      {"evil.test!b@example.org", std::pair{"evil.test!b", "example.org"}},
      {"@a.test,@b.test:a@example.org", std::pair{"@a.test,@b.test:a", "example.org"}},
      {"a@b@example.org", std::pair{"a@b", "example.org"}},
      {"@example.org", std::pair{"", "example.org"}},
      {"a@", std::pair{"a", ""}},
      {"\"a@example.org\"", std::nullopt},
      {"\"a@example.org", std::nullopt},
      {"a\\@example.org", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = SplitMailAddress(c.address);
    // Ends the test on a mismatch, so the reads below never touch an empty optional on either
    // side.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.address;
    // Checked before rows without a split are skipped, because MailAddressDomain answers them too:
    // "a" and "a@" both give an empty text.
    EXPECT_EQ(MailAddressDomain(c.address), c.parts ? c.parts->second : "") << c.address;
    if (!parts) continue;
    EXPECT_EQ(parts->local, c.parts->first) << c.address;
    EXPECT_EQ(parts->domain, c.parts->second) << c.address;
  }
}

// The result is for comparing and may no longer be a valid address: a quoted a@b keeps its inner
// "@" but loses the quotes around it. Where a quote is itself escaped, the backslash goes and the
// quote stays. A text without a domain, or an empty one, comes back as it is.
TEST(MailboxForRules, QuotesAndEscapesThatOnlyQuoteAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"ceo@example.org", "ceo@example.org"},
      {"\"ceo\"@example.org", "ceo@example.org"},
      {"c\\eo@example.org", "ceo@example.org"},
      {"\"john doe\"@example.org", "john doe@example.org"},
      {"\"a\\\"b\"@example.org", "a\"b@example.org"},
      {"\"a@b\"@example.org", "a@b@example.org"},
      {"postmaster", "postmaster"},
      {"", ""},
  };
  for (const auto& [address, mailbox] : cases) EXPECT_EQ(MailboxForRules(address), mailbox) << address;
}

TEST(LocalPartRoutes, PercentBangAndAtRouteOthersDoNot) {
  // These are local parts alone, so an "@" here is one besides the separator. Quoting or escaping
  // it does not stop it from counting as a route.
  for (const char* local : {"a%evil.test", "evil.test!b", "\"a@evil.test\"", "a\\@evil.test", "a@b"}) {
    EXPECT_TRUE(LocalPartRoutes(local)) << local;
  }
  // Quotes, a backslash, a blank or a plus sign do not make a route by themselves, and neither
  // does an empty local part.
  for (const char* local : {"a", "first.last", "\"john doe\"", "a+tag", "a\\ b", ""}) {
    EXPECT_FALSE(LocalPartRoutes(local)) << local;
  }
}

}  // namespace
