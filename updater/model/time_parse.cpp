// The updater's date and time reader.
#include "updater/model/time_parse.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace orvalle {
namespace {

// Turns a text into a struct tm under the direction of a format string. strptime walks the format
// one character at a time, while ReadNumber and ReadName consume text through a reference to its
// pointer, so the position reached is shared by all steps and is what the caller gets back. The
// first mismatch or failed conversion ends the walk, and fields stored before it stay set.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the current character whatever it is, then digits up to `width`
// characters; converts them as sscanf's %d does. The position moves past
// every character taken, even when the conversion fails.
bool ReadNumber(const char*& text, int width, int* value) {
  if (*text == '\0') return false;
  // Holds the longest field plus its terminator: width 4 for %Y needs 5 bytes. A width above 7
  // would write past the end.
  char buffer[8];
  int taken = 0;
  buffer[taken++] = *text++;
  while (taken < width && std::isdigit(static_cast<unsigned char>(*text))) buffer[taken++] = *text++;
  buffer[taken] = '\0';
  // The first character may be a sign or a blank, which %d accepts: with width 2, "-5" gives -5
  // and " 7" gives 7.
  return std::sscanf(buffer, "%d", value) == 1;
}

// Matching is case-sensitive and takes just the three letters, so "Monday" yields index 1 and
// leaves "day" unread. The table order supplies the tm numbering: Sunday and January are 0.
template <size_t N>
bool ReadName(const char*& text, const char* const (&names)[N], int* index) {
  for (size_t i = 0; i < N; ++i) {
    size_t length = std::strlen(names[i]);
    if (std::strncmp(text, names[i], length) == 0) {
      text += length;
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

const char* strptime(const char* text, const char* format, struct tm* result) {
  while (IsBlank(*text)) ++text;
  while (IsBlank(*format)) ++format;
  std::memset(result, 0, sizeof *result);
  for (; *format != '\0'; ++format) {
    if (*format != '%') {
      // At the end of text the terminator differs from the format character, so this return also
      // keeps the position from running past the end.
      if (*text != *format) return text;
      ++text;
      continue;
    }
    ++format;
    bool ok = false;
    switch (*format) {
      case 'd':
        ok = ReadNumber(text, 2, &result->tm_mday);
        break;
      case 'H':
        ok = ReadNumber(text, 2, &result->tm_hour);
        break;
      case 'M':
        ok = ReadNumber(text, 2, &result->tm_min);
        break;
      case 'S':
        ok = ReadNumber(text, 2, &result->tm_sec);
        break;
      case 'T':
        ok = ReadNumber(text, 2, &result->tm_hour);
        if (ok) {
          if (*text != ':') return text;
          ++text;
          ok = ReadNumber(text, 2, &result->tm_min);
        }
        if (ok) {
          if (*text != ':') return text;
          ++text;
          ok = ReadNumber(text, 2, &result->tm_sec);
        }
        break;
      case 'Y':
        ok = ReadNumber(text, 4, &result->tm_year);
        // struct tm counts years from 1900, so "2024" is stored as 124.
        if (ok) result->tm_year -= 1900;
        break;
      case 'm':
        ok = ReadNumber(text, 2, &result->tm_mon);
        // struct tm counts months from 0, so "03" is stored as 2, the same value %b gives for
        // "Mar".
        if (ok) result->tm_mon -= 1;
        break;
      case 'a':
        ok = ReadName(text, kWeekdays, &result->tm_wday);
        break;
      case 'b':
        ok = ReadName(text, kMonths, &result->tm_mon);
        break;
      default:
        // Includes "%y", "%%" and a format ending in "%".
        return text;
    }
    if (!ok) return text;
  }
  return text;
}

}  // namespace orvalle
