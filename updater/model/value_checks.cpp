// Checks of names and paths taken from descriptions and site files.
#include "updater/model/value_checks.h"

#include <climits>
#include <vector>

#include "updater/model/local_file.h"

namespace {

// Judges names, paths and values before they are used, and makes them printable for messages. Byte
// and component tests are combined into IsPlainFileName for one name and IsSafeRelativePath for a
// path; CheckLocalPath begins with the latter, then resolves variables, expands the template and
// compares it with the folders. The functions keep no state and report by return value, so the
// caller chooses the error. Bytes are tested as unsigned, so those of UTF-8 text above 0x7f do not
// count as control characters.
bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool HasControl(std::string_view value) {
  for (char c : value) {
    if (IsControl(c)) return true;
  }
  return false;
}

// A ".." component, or one longer than a file name may be: no file system
// here could hold it, and every try to write it would fail alike.
bool HasBadComponent(std::string_view path) {
  size_t start = 0;
  // With <= the piece after a trailing separator is looked at too. For "a/" the pieces are "a" and
  // "" (start 2 equals the size), then start 3 ends the loop before substr could throw.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == ".." || part.size() > NAME_MAX) return true;
    start = end + 1;
  }
  return false;
}

// The size test keeps a lone "%" from serving as both opening and closing sign.
bool IsVariable(const STRING& part) { return part.size() > 1 && part.front() == '%' && part.back() == '%'; }

bool Resolves(const STRING& variable, const std::map<STRING, STRING>& folders) {
  auto found = folders.find(variable);
  // A variable with an empty value counts as unresolved and falls back to %Folder%.
  if (found != folders.end() && !found->second.empty()) return true;
  auto fallback = folders.find(STRING("%Folder%"));
  return fallback != folders.end() && !fallback->second.empty();
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The explicit length 3 is needed: without it the literal would end at its NUL and NUL would not
// be searched for.
bool HasLineBreak(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
  if (name.find_first_of("/\\") != name.npos) return false;
  return !HasControl(name);
}

bool IsSafeRelativePath(std::string_view path) {
  return path.size() < PATH_MAX && !HasControl(path) && !HasBadComponent(path);
}

STRING Printable(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (IsControl(c)) c = '?';
  }
  return STRING(out);
}

LocalPathCheck CheckLocalPath(std::string_view pathTemplate, const std::map<STRING, STRING>& folders) {
  if (!IsSafeRelativePath(pathTemplate)) return LocalPathCheck::kUnsafe;
  // SplitString cuts at "/" only. Unless "\" is turned into "/" first, "%Folder%\bin" would stay
  // one part and its variable would go untested.
  STRING normalised{std::string(pathTemplate)};
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  std::vector<STRING> parts;
  SplitString(normalised, parts, "/");
  for (const STRING& part : parts) {
    if (IsVariable(part) && !Resolves(part, folders)) return LocalPathCheck::kUnknownVariable;
  }
  STRING expanded = normalised;
  ExpandPathTemplate(expanded, folders);
  // Expansion can lengthen the path, so the limit is tested again.
  if (expanded.size() >= PATH_MAX) return LocalPathCheck::kUnsafe;
  const std::map<STRING, STRING> none;
  for (const auto& [name, folder] : folders) {
    // An empty folder would match at once, as comparing zero characters gives equality.
    if (folder.empty()) continue;
    STRING root = folder;
    ExpandPathTemplate(root, none);
    // A relative folder value would make "below" meaningless.
    if (root.empty() || root[0] != '/') continue;
    if (expanded.compare(0, root.size(), root) == 0) return LocalPathCheck::kOk;
  }
  return LocalPathCheck::kOutsideFolders;
}
