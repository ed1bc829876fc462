#pragma once
// The one reading of a mail address into its local part and its domain, for
// every stage that acts on the domain: reception, split, routing, resolver.
#include <optional>
#include <string>
#include <string_view>

struct MailAddressParts {
  std::string_view local;
  std::string_view domain;
};

// Splits an address at the "@" that ends its local part: the last one that is
// neither inside a quoted string nor escaped by a backslash, so that
// <"a@b"@example.org> and <a\@b@example.org> both have the domain
// example.org. A source route in front ("@a.test,@b.test:x@example.org")
// stays in the local part. nullopt when there is no such "@" (an address
// without a domain, or one whose only "@" is quoted). The views point into
// `address`.
//
// Every stage must take the domain from here: a relay check that read one
// domain and a delivery that read another would let a sender choose where
// mail goes.
std::optional<MailAddressParts> SplitMailAddress(std::string_view address);

// The domain as SplitMailAddress reads it, empty when there is none.
std::string MailAddressDomain(std::string_view address);

// True when a local part routes further by itself: it holds "%" (the
// percent hack), "!" (a bang path) or an "@" (quoted or escaped). A next hop
// that rewrites such forms would send the mail on to the domain they name.
bool LocalPartRoutes(std::string_view local);
