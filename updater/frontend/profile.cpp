// Profile texts: lookups and edits of sections and keys.
#include "updater/frontend/profile.h"

#include <cerrno>

#include "updater/frontend/text_file.h"
#include "updater/model/value_checks.h"

// Looks up and edits keys in INI text held as one string, working on offsets instead of a parsed
// tree, so untouched lines and their order survive an edit. Lookups first find the section header,
// then search from the line end after it, with the "\n[" of the next header as the stop mark. An
// edit cuts the text into a head and a rest around the affected line and joins them again. The
// file functions at the end wrap this in one whole read and, for a change, one whole write.
size_t FindBefore(std::string_view text, std::string_view needle, std::string_view stop, size_t from) {
  if (text.empty() || needle.empty() || stop.empty()) return std::string_view::npos;
  for (size_t i = from; i < text.size(); ++i) {
    if (text.substr(i, needle.size()) == needle) return i;
    if (text.substr(i, stop.size()) == stop) return std::string_view::npos;
  }
  return std::string_view::npos;
}

namespace {

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && IsBlankChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankChar(text.back())) text.remove_suffix(1);
  return text;
}

void TrimRight(std::string& text) {
  while (!text.empty() && IsBlankChar(text.back())) text.pop_back();
}

}  // namespace

// Only the first header at a line start counts: the "[main]" inside "x=[main]" is passed over. A
// later section of the same name is never reached.
size_t ProfileText::FindHeader(std::string_view section) const {
  const std::string header = "[" + std::string(section) + "]";
  for (size_t at = text_.find(header); at != std::string::npos; at = text_.find(header, at + 1)) {
    if (at == 0 || text_[at - 1] == '\n') return at;
  }
  return std::string::npos;
}

// The "\n" that starts the key's line, searching from a line end up to the
// next section.
size_t ProfileText::FindKeyLine(size_t from, std::string_view key) const {
  // The needle begins with the line break, so from must not lie past the "\n" that ends the header
  // line, or the section's first key would be missed.
  const std::string needle = "\n" + std::string(key);
  for (size_t at = FindBefore(text_, needle, "\n[", from); at != std::string::npos;
       at = FindBefore(text_, needle, "\n[", at + 1)) {
    size_t after = at + needle.size();
    // The character after the name must end it: a search for "Url" passes over "UrlPath=x" and
    // goes on to a later "Url=x".
    if (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t' || text_[after] == '=')) return at;
  }
  return std::string::npos;
}

// A single CRLF anywhere makes the lines that Write adds end in CRLF.
std::string ProfileText::LineEnd() const { return text_.find("\r\n") != std::string::npos ? "\r\n" : "\n"; }

int ProfileText::Get(std::string_view section, const char* key, std::string& out) const {
  size_t header = FindHeader(section);
  if (header == std::string::npos) return kProfileNotFound;
  size_t lineEnd = text_.find('\n', header);
  if (lineEnd == std::string::npos) return kProfileNotFound;
  if (key == nullptr) {
    size_t next = text_.find("\n[", lineEnd);
    std::string_view body =
        std::string_view(text_).substr(lineEnd + 1, next == std::string::npos ? std::string::npos : next - lineEnd - 1);
    body = TrimView(body);
    if (body.empty()) return kProfileNotFound;
    out = std::string(body);
    return kProfileOk;
  }
  size_t keyLine = FindKeyLine(lineEnd, key);
  if (keyLine == std::string::npos) return kProfileNotFound;
  // Skips the line break and the key name. For "Url = a b" this leaves " = a b", which is trimmed
  // to "= a b" and yields "a b".
  std::string_view line = std::string_view(text_).substr(keyLine + 1 + std::string_view(key).size());
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, line.find('\r'));
  line = TrimView(line);
  // FindKeyLine also accepts a blank after the name, so a line such as "Url x=1" gets this far and
  // is rejected here.
  if (line.empty() || line.front() != '=') return kProfileNotFound;
  out = std::string(TrimView(line.substr(1)));
  return kProfileOk;
}

int ProfileText::Write(std::string_view section, const char* key, const char* value) {
  // Checked before anything is touched, so a refused call leaves the text as it was. A line break
  // in a value could otherwise start a forged header or key.
  if (HasLineBreak(section) || (key != nullptr && HasLineBreak(key)) || (value != nullptr && HasLineBreak(value))) {
    return kProfileRefused;
  }
  const std::string nl = LineEnd();
  const std::string header = "[" + std::string(section) + "]";
  size_t at = FindHeader(section);
  if (at == std::string::npos) {
    // Deleting from a section that does not exist counts as done.
    if (key == nullptr || value == nullptr) return kProfileOk;
    TrimRight(text_);
    text_ += nl + header + nl + key + "=" + value + nl;
    return kProfileOk;
  }
  if (key == nullptr) {
    size_t next = text_.find("\n[", at + header.size());
    // Resumes at the "[" of the next header, which thus lands at a line start. Deleting A from
    // "[A]\nx=1\n[B]\n" finds the break at 7 and keeps the text from 8, "[B]\n".
    text_ = text_.substr(0, at) + (next == std::string::npos ? std::string() : text_.substr(next + 1));
    return kProfileOk;
  }
  std::string head;
  std::string rest;
  size_t lineEnd = text_.find('\n', at);
  if (lineEnd == std::string::npos) {
    head = text_;
  } else if (size_t keyLine = FindKeyLine(lineEnd, key); keyLine != std::string::npos) {
    // The old line falls between head and rest. Setting x to 5 in "[A]\nx=1\ny=2\n" gives the head
    // "[A]" and the rest "y=2\n", so x keeps its place.
    head = text_.substr(0, keyLine);
    size_t end = text_.find('\n', keyLine + 1);
    if (end != std::string::npos) rest = text_.substr(end + 1);
  } else if (size_t next = text_.find("\n[", lineEnd); next != std::string::npos) {
    // A new key goes in front of the next header, which rest begins with.
    head = text_.substr(0, next);
    rest = text_.substr(next + 1);
  } else {
    head = text_;
  }
  TrimRight(head);
  // Both parts were cut without the line break between them, so nl puts it back. Without it the
  // key would join the line before.
  text_ = value != nullptr ? head + nl + key + "=" + value + nl + rest : head + nl + rest;
  return kProfileOk;
}

int ProfileGetString(const std::string& path, const char* section, const char* key, std::string& out) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return kProfileIoError;
  // Without a section the whole file is returned and key is ignored.
  if (section == nullptr) {
    out = *text;
    return kProfileOk;
  }
  return ProfileText(std::move(*text)).Get(section, key, out);
}

int ProfileWriteString(const std::string& path, const char* section, const char* key, const char* value) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) {
    // Only a missing file may start as empty text. Going on after another read error would replace
    // the existing content with just this key.
    if (errno != ENOENT) return kProfileIoError;
    text.emplace();
  }
  const bool existed = !text->empty();
  ProfileText profile(*text);
  int result = profile.Write(section == nullptr ? "" : section, key, value);
  if (result != kProfileOk) return result;
  // An edit that changes nothing skips the write. Text that was empty or missing is still written,
  // even when the result is empty.
  if (existed && profile.Text() == *text) return kProfileOk;
  return WriteWholeFile(path, profile.Text()) ? kProfileOk : kProfileIoError;
}

// Call it with 0 first, then with each returned position. "a,b;c" yields "a" and 2, "b" and 4, "c"
// and 5, then nullopt. Two separators in a row yield an empty item, but a trailing one adds none.
std::optional<size_t> NextListToken(std::string_view text, size_t position, std::string& token, size_t size) {
  if (position >= text.size() || size <= 1) return std::nullopt;
  size_t end = text.find_first_of(",;", position);
  size_t length = (end == std::string_view::npos ? text.size() : end) - position;
  token = std::string(text.substr(position, std::min(length, size - 1)));
  // Counts from the separator, not from the cut, so the tail of an overlong item is dropped and
  // does not come back as the next item.
  return end == std::string_view::npos ? text.size() : end + 1;
}
