#pragma once
// Small text helpers shared across the daemon. Stateless and thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void TrimString(std::string& s);
std::string Trimmed(const std::string& s);
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string& AppendFormat(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// ASCII only, as std::tolower in the C locale the daemon keeps, without a
// call per byte.
inline constexpr char ToLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// True when both texts are the same, ASCII letter case ignored.
bool EqualsNoCase(std::string_view a, std::string_view b);
// The text with the ASCII letters A to Z lower-cased; other bytes are kept.
std::string ToLowerString(std::string_view text);
// The text with each CR, LF and NUL replaced by a blank, for a value that must
// stay on its line (a reply, a head line, a line of a file). The log has its
// own, wider variant (SanitizeLogText).
std::string ReplaceLineBreaks(std::string_view text);
// Where the first byte c stands in data[from, length), or length.
size_t FindByteFrom(const char* data, size_t from, size_t length, char c);
// The bytes a line of a mail text cannot hold as they are.
inline constexpr bool IsLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }
// Where the first CR, LF or NUL stands in data[0, length), or length.
// FindNearLineBreakOrNul looks at the first kNearBytes only, one by one, and
// says kNearBytes when none stands there and the data goes on: a text dense
// with line ends costs no calls. FindLineBreakOrNul then searches on with
// memchr for each of the three.
inline constexpr size_t kNearBytes = 16;
size_t FindNearLineBreakOrNul(const char* data, size_t length);
size_t FindLineBreakOrNul(const char* data, size_t length);
// A text from a message made fit for a log or statistics line: CR, LF, TAB
// and NUL become blanks.
std::string LineSafe(const std::string& text);
// The system's text for an errno value ("No space left on device"), safe in
// any thread.
std::string ErrnoText(int error);
// What ran out when a descriptor could not be had, limit included: for
// EMFILE the process's open-file limit ("Too many open files: open files
// are limited to 1024"), for ENFILE the system's table; ErrnoText for any
// other error.
std::string DescriptorShortageText(int error);
// The text with every control byte (0 to 31, TAB and the line ends among
// them, and 127) replaced by an underscore: for a value from a message that
// is matched, logged or put into a message of the gateway's own, where it
// must neither end a line nor start one.
std::string ReplaceControlCharacters(std::string_view text);
// The text with every byte that does not belong to a well-formed UTF-8
// sequence (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF,
// no sequence cut short) replaced by U+FFFD, one for each such byte: for a
// value from a message that goes into a text declared UTF-8.
std::string ValidUtf8(std::string_view text);
// The four bytes of the address in memory order, as "a.b.c.d".
std::string IpToString(uint32_t address_network_order);
// First place in text where pattern occurs, ignoring case; nullptr when there is
// none or when either string is empty.
const char* StrCaseStr(const char* text, const char* pattern);
