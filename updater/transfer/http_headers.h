// Readers of an HTTP response header block, kept apart from the transport so
// they can be tested and fuzzed on their own. Header names match without
// regard to case, at the start of a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// 1 and the value (up to the line end) when the header is there and its
// value is shorter than `size`; -1 when it is longer; 0 when it is missing.
int GetHeader(std::string_view headers, std::string_view name, std::string* dst, size_t size);

// The status of "HTTP/x.y nnn ", or 0 when the line does not read.
int ParseStatus(std::string_view headers);

// Whether the server wants the connection closed: no "Connection:" or
// "Proxy-Connection:" header at all, or one whose value is "close".
bool WantsConnectionClose(std::string_view headers);

// A decimal size that fits 32 bits; false for anything else.
bool ParseSize(std::string_view text, uint32_t* out);

// "bytes first-last/total" of a Content-Range header.
bool ParseContentRange(std::string_view text, uint32_t* first, uint32_t* last, uint32_t* total);

// The first line of the block (the status line) with control characters
// shown as "?", for an operator's message.
std::string StatusLine(std::string_view headers);

// True for the statuses that send the client elsewhere with "Location:".
bool IsRedirect(int status);

// The request path a "Location:" value leads to when it stays on the same
// server and scheme: an absolute path, or "http://" + authority followed by
// a path ("authority" is host[:port] as the request's "Host:" names it; the
// host compares without regard to case). nullopt for another server or
// scheme, or a path a request line cannot carry (control characters,
// blanks). A fragment is dropped.
std::optional<std::string> RedirectPath(std::string_view location, std::string_view authority);
