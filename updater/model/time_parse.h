// The updater's own reader of date and time texts. It lives in its own
// namespace so that it never replaces the C library's strptime for the
// rest of the program.
#pragma once

#include <ctime>

namespace orvalle {

// Clears *result, skips leading blanks and tabs of text and format, then
// walks the format: %d %H %M %S %m (width 2), %Y (width 4, minus 1900),
// %T (%H:%M:%S), %a and %b (English names); any other conversion stops.
// Returns where reading stopped (the end of text when all of it matched);
// never null. No range checks: callers decide from the returned position.
const char* strptime(const char* text, const char* format, struct tm* result);

}  // namespace orvalle
