// The daemon's small text helpers: trimming, formatting, case, line-safe
// text, UTF-8 checks and dotted addresses.
#include "gateway/core/strings.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Small text helpers that share no mutable state. Most return a new string; TrimString and
// AppendFormat change the one they are given. The replacing helpers put one character in place of
// one byte and so keep the length, except ValidUtf8, which can make the text longer. The byte
// scans return an index, and a miss is reported as the end of the range searched, so callers must
// compare before they read there.
constexpr const char* kBlanks = " \t\r\n";
// The closing NUL is counted, so formatted text is silently cut after 2047 characters.
constexpr size_t kFormatBuffer = 2048;

std::string FormatArgs(const char* format, va_list args) {
  char buffer[kFormatBuffer];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would have had. For 5000 the minimum gives 2047;
  // without it the copy would read past the buffer.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), kFormatBuffer - 1));
}
}  // namespace

void TrimString(std::string& s) {
  // Searching from the end first catches text of blanks alone, so the later search for the first
  // other character must succeed.
  const auto last = s.find_last_not_of(kBlanks);
  if (last == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(last + 1);
  s.erase(0, s.find_first_not_of(kBlanks));
}

std::string Trimmed(const std::string& s) {
  std::string copy = s;
  TrimString(copy);
  return copy;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatArgs(format, args);
  va_end(args);
  return result;
}

std::string& AppendFormat(std::string& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is formatted completely before s changes, so s.c_str() may be among the arguments.
  s += FormatArgs(format, args);
  va_end(args);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Equal sizes must be checked first, because std::equal gets no end for b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerChar(x) == ToLowerChar(y); });
}

std::string ToLowerString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A to Z change, whatever the locale, so the bytes of UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ReplaceLineBreaks(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return line;
}

size_t FindByteFrom(const char* data, size_t from, size_t length, char c) {
  // Without this, length - from would wrap to a huge unsigned count.
  if (from >= length) return length;
  const void* found = std::memchr(data + from, c, length - from);
  return found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : length;
}

size_t FindNearLineBreakOrNul(const char* data, size_t length) {
  const size_t near = std::min(length, kNearBytes);
  for (size_t i = 0; i < near; ++i) {
    if (IsLineBreakOrNul(data[i])) return i;
  }
  return near;
}

size_t FindLineBreakOrNul(const char* data, size_t length) {
  const size_t near = FindNearLineBreakOrNul(data, length);
  // A result below kNearBytes is a hit or the end of a short text. Otherwise the near part holds
  // no break, and the search goes on behind it.
  if (near < kNearBytes || near == length) return near;
  // Each search ends where the one before stopped, so the earliest of the three wins. With LF at
  // 900 and CR at 899, both past the near part, end goes from 900 to 899, and a NUL counts only
  // before that.
  size_t end = FindByteFrom(data, near, length, '\n');
  end = FindByteFrom(data, near, end, '\r');
  return FindByteFrom(data, near, end, '\0');
}

std::string LineSafe(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t' || c == '\0') c = ' ';
  }
  return out;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, in the buffer or in static storage.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string DescriptorShortageText(int error) {
  // ENFILE concerns the whole system, so this process's own limit is quoted only for EMFILE.
  if (error == ENFILE) return ErrnoText(error) + ": the system's open-file table is full";
  rlimit limit{};
  if (error != EMFILE || getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrnoText(error);
  if (limit.rlim_cur == RLIM_INFINITY) return ErrnoText(error);
  return ErrnoText(error) + ": open files are limited to " + std::to_string(limit.rlim_cur);
}

std::string ReplaceControlCharacters(std::string_view text) {
  std::string safe(text);
  for (char& c : safe) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '_';
  }
  return safe;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of text, 0 when
// its first byte begins none.
size_t Utf8SequenceAt(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty; the loop in ValidUtf8 sees to that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first so that no byte past the end is read. E0 80 80 fails here, as its
  // second byte is below 0xA0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const size_t length = Utf8SequenceAt(text);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      // Only one byte is dropped, so a good character after a broken sequence survives: E2 82 41
      // gives two replacement characters and then "A".
      text.remove_prefix(1);
      continue;
    }
    valid.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return valid;
}

std::string IpToString(uint32_t address_network_order) {
  unsigned char b[4];
  // Network order puts the first number at the lowest address, so copying the bytes works on any
  // host byte order.
  std::memcpy(b, &address_network_order, sizeof b);
  return FormatString("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

const char* StrCaseStr(const char* text, const char* pattern) {
  // An empty pattern finds nothing here, whereas strstr would return the text.
  if (!text || !pattern || !*text || !*pattern) return nullptr;
  for (const char* start = text; *start; ++start) {
    const char* t = start;
    const char* p = pattern;
    while (*p && *t && ToLowerChar(*t) == ToLowerChar(*p)) {
      ++t;
      ++p;
    }
    if (!*p) return start;
  }
  return nullptr;
}
