#pragma once
// The arguments of MAIL FROM and RCPT TO: the path in angle brackets and the
// ESMTP parameters after it. Refusals are ESMTPError exceptions carrying the
// reply for the client.
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// (keyword, value) pairs in command-line order; keywords lower case, values
// lower case except those of "envid" and "orcpt".
using EsmtpParams = std::vector<std::pair<std::string, std::string>>;

// Checks one path word ("<local@domain>", "<>", a source route in front) and
// gives the address (domain lower-cased) and its domain. "postmaster" alone
// stands for the configured postmaster. mail: true for MAIL FROM, which
// takes the null path and uses the MAIL status codes.
void ParseMailAddress(const std::string& path, const std::string& postmaster, bool mail, std::string& address,
                      std::string& domain);

// Reads the blank-separated "keyword=value" words up to the end of the stream.
void ParseEsmtpParams(std::istream& in, EsmtpParams& params);

// The DSN values that travel to the next hop and into delivery reports: an
// ENVID must be xtext, an ORCPT an address type, ";" and xtext (RFC 3461).
// Each throws a 501 refusal for the first value of its keyword that is not.
void RequireEnvidXtext(const EsmtpParams& params);
void RequireOrcptXtext(const EsmtpParams& params);

// xtext: printable ASCII but "+" and "=", each byte else written as "+"
// and two upper-case hex digits.
bool IsXtext(std::string_view text);

// The decimal number at the start of text (0 without digits), saturated.
unsigned long long LeadingNumber(const std::string& text);
