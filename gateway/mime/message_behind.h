#pragma once
// A message behind the start of a file: mail readers handed a file that does
// not begin as a message (an .exe, a .txt, a saved .eml) read on past lines
// that are no fields (a program's stub, "%PDF", "<html>", junk) and blank
// lines to the first header they find, and take the file apart from there.
#include <cstddef>
#include <string_view>

#include "bases/modules/readings.h"

// How far into a file such a header is looked for (the readings' table).
inline constexpr size_t kMessageBehindSearch = READING_BOUND_BEHIND_SEARCH;

// The offset in `head` (a file's first bytes) of the first header behind its
// first line that is fields and their continuations up to its empty line and
// names what readers take apart or decode (a multipart or a forwarded
// message, a transfer encoding); npos when there is none. A text whose lines
// merely hold a field or two (an HTTP response, a log) is no message.
size_t MessageBehindStart(std::string_view head);
