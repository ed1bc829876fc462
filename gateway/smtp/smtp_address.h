#pragma once
// The arguments of MAIL FROM and RCPT TO: the path in angle brackets and the
// ESMTP parameters after it. Refusals are ESMTPError exceptions carrying the
// reply for the client.
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/queue/recipient.h"

// (keyword, value) pairs in command-line order; keywords lower case, values
// lower case except those of "envid" and "orcpt".
using EsmtpParams = std::vector<std::pair<std::string, std::string>>;

// Checks one path word ("<local@domain>", "<>", a source route in front) and
// gives the address (domain lower-cased) and its domain. "postmaster" alone,
// in any case, stands for the configured postmaster. mail: true for MAIL FROM, which
// takes the null path and uses the MAIL status codes.
void ParseMailAddress(const std::string& path, const std::string& postmaster, bool mail, std::string& address,
                      std::string& domain);

// Reads the blank-separated "keyword=value" words up to the end of the
// stream, those of MAIL (mail true: SIZE, BODY, ENVID, RET and the bare
// SMTPUTF8, which carries no value) or of RCPT (NOTIFY, ORCPT). Any other
// word, or a keyword without its value, throws "555 5.5.4 Unsupported
// option: <word>"; a second NOTIFY, ORCPT, RET or ENVID throws the 501 of
// that keyword (RFC 3461 allows each once), as Postfix answers them.
void ParseEsmtpParams(std::istream& in, bool mail, EsmtpParams& params);

// SIZE must be digits, RET FULL or HDRS; each throws the 501 Postfix gives.
void RequireMailValues(const EsmtpParams& params);

// The NOTIFY list (RFC 3461): NEVER alone, or SUCCESS, FAILURE and DELAY in
// any number; anything else throws "501 5.5.4 Bad NOTIFY parameter syntax".
NotifySet ParseNotify(const std::string& value);

// The DSN values that travel to the next hop and into delivery reports: an
// ENVID must be xtext, an ORCPT an address type, ";" and xtext (RFC 3461),
// and what the xtext stands for printable ASCII, blanks included, as RFC
// 3461 asks so that a report can show it. Each throws a 501 refusal for the
// first value of its keyword that is not.
void RequireEnvidXtext(const EsmtpParams& params);
void RequireOrcptXtext(const EsmtpParams& params);

// BODY=7BIT and BODY=8BITMIME are all this server offers: any other value
// (BINARYMIME, which needs CHUNKING) throws a 555 refusal.
void RequireKnownBody(const EsmtpParams& params);

// The text an xtext stands for (printable ASCII but "+" and "=", each other
// byte written "+" and two upper-case hex digits) when every byte it names is
// printable ASCII or a blank; nullopt for a text that is no such xtext.
std::optional<std::string> DecodePrintableXtext(std::string_view text);

// The decimal number at the start of text (0 without digits), saturated.
unsigned long long LeadingNumber(const std::string& text);
