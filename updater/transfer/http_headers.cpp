// HTTP header block readers.
#include "updater/transfer/http_headers.h"

#include <cctype>

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Finds a header line by name (with its colon) and gives its value.
bool FindValue(std::string_view headers, std::string_view name, std::string_view* value) {
  // Starting at the first line end skips the status line. Each found line end also serves as the
  // start mark of the next line, so a last line without "\r\n" is not matched. Of repeated headers
  // the first one wins.
  size_t line = headers.find("\r\n");
  while (line != std::string_view::npos) {
    const size_t start = line + 2;
    const size_t end = headers.find("\r\n", start);
    if (end == std::string_view::npos) return false;
    const std::string_view text = headers.substr(start, end - start);
    if (StartsWithNoCase(text, name)) {
      *value = Trim(text.substr(name.size()));
      return true;
    }
    line = end;
  }
  return false;
}

// Takes the digits at the front of text and moves text past them, so the parsers below can call it
// in turn with a separator check between. On failure neither text nor out is changed.
bool ReadNumber(std::string_view* text, uint32_t* out) {
  uint64_t value = 0;
  size_t used = 0;
  while (used < text->size() && std::isdigit(static_cast<unsigned char>((*text)[used]))) {
    value = value * 10 + static_cast<uint64_t>((*text)[used] - '0');
    // Checked after every digit, which keeps value far below the 64-bit limit however many digits
    // follow.
    if (value > UINT32_MAX) return false;
    ++used;
  }
  if (used == 0) return false;
  *out = static_cast<uint32_t>(value);
  text->remove_prefix(used);
  return true;
}

}  // namespace

int GetHeader(std::string_view headers, std::string_view name, std::string* dst, size_t size) {
  // Names are given with their ": "; the blank is optional on the wire.
  std::string_view bare = name;
  while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
  std::string_view value;
  if (!FindValue(headers, bare, &value)) return 0;
  // size counts as a buffer with room for a terminator: a size of 4 takes values of up to 3
  // characters. dst is changed only when the result is 1.
  if (value.size() >= size) return -1;
  dst->assign(value);
  return 1;
}

// Reads major, ".", minor, blank and status in turn: "HTTP/1.1 404 Not Found" gives 404. The
// versions must be numbers but are not used further, and a status above 999 gives 0.
int ParseStatus(std::string_view headers) {
  if (!headers.starts_with("HTTP/")) return 0;
  std::string_view rest = headers.substr(5);
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t status = 0;
  if (!ReadNumber(&rest, &major) || rest.empty() || rest[0] != '.') return 0;
  rest.remove_prefix(1);
  if (!ReadNumber(&rest, &minor) || rest.empty() || rest[0] != ' ') return 0;
  rest.remove_prefix(1);
  if (!ReadNumber(&rest, &status) || status > 999) return 0;
  return static_cast<int>(status);
}

// One of the two headers saying "close" is enough, even if the other says "keep-alive".
bool WantsConnectionClose(std::string_view headers) {
  std::string_view connection;
  std::string_view proxy_connection;
  const bool has_connection = FindValue(headers, "Connection:", &connection);
  const bool has_proxy = FindValue(headers, "Proxy-Connection:", &proxy_connection);
  if (!has_connection && !has_proxy) return true;
  return (has_connection && StartsWithNoCase(connection, "close")) ||
         (has_proxy && StartsWithNoCase(proxy_connection, "close"));
}

bool ParseSize(std::string_view text, uint32_t* out) {
  text = Trim(text);
  // The whole text must be used up: " 42 " gives 42, while "42x", "-1" and an empty text fail.
  // After "42x" out already holds 42, so it counts only when the result is true.
  return ReadNumber(&text, out) && text.empty();
}

// "bytes 0-499/1234" gives 0, 499 and 1234. A "*" in place of a number fails, and the outputs read
// before the failing part stay set.
bool ParseContentRange(std::string_view text, uint32_t* first, uint32_t* last, uint32_t* total) {
  text = Trim(text);
  if (!StartsWithNoCase(text, "bytes ")) return false;
  text.remove_prefix(6);
  if (!ReadNumber(&text, first) || text.empty() || text[0] != '-') return false;
  text.remove_prefix(1);
  if (!ReadNumber(&text, last) || text.empty() || text[0] != '/') return false;
  text.remove_prefix(1);
  return ReadNumber(&text, total) && text.empty();
}

std::string StatusLine(std::string_view headers) {
  // Without a "\r\n" find gives npos, and substr then takes the whole text as the line.
  std::string line(headers.substr(0, headers.find("\r\n")));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> RedirectPath(std::string_view location, std::string_view authority) {
  location = Trim(location);
  constexpr std::string_view kScheme = "http://";
  if (StartsWithNoCase(location, kScheme)) {
    location.remove_prefix(kScheme.size());
    const size_t slash = location.find('/');
    const std::string_view server = location.substr(0, slash);
    // Equal length plus a matching prefix makes this a full comparison without regard to case; a
    // longer host that merely begins with authority is refused.
    if (server.size() != authority.size() || !StartsWithNoCase(server, authority)) return std::nullopt;
    location = slash == std::string_view::npos ? std::string_view("/") : location.substr(slash);
  }
  // "//host/..." names a server too: only a path of this one is followed.
  if (location.empty() || location.front() != '/' || location.substr(0, 2) == "//") return std::nullopt;
  // Cut before the character check, so a blank inside the fragment does not refuse the path: "/a#b
  // c" gives "/a".
  location = location.substr(0, location.find('#'));
  for (char c : location) {
    // A blank would end the path early in the request line, and a line end would start a new
    // header line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(location);
}
