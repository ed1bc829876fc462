// Path templates with folder variables, and the splitter they use.
#include "updater/model/local_file.h"

// Turns a path template into a normalised folder path: backslashes become slashes, SplitString
// cuts the text into parts, and ExpandPathTemplate swaps variable parts for folder values and
// rejoins them. SplitString keeps empty pieces between separators but drops a trailing one, so
// "/a//b/" gives "", "a", "", "b". A non-empty path comes back ending in a slash.
void SplitString(const STRING& text, std::vector<STRING>& out, const STRING& separators) {
  out.clear();
  STRING piece;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
}

bool ExpandPathTemplate(STRING& path, const std::map<STRING, STRING>& folders, Log*) {
  if (path.empty()) return true;
  STRING text = path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  STRING joined = text[0] == '/' ? STRING("/") : STRING();
  std::vector<STRING> parts;
  SplitString(text, parts, "/");
  for (const STRING& part : parts) {
    if (part.size() > 1 && part.front() == '%' && part.back() == '%') {
      auto found = folders.find(part);
      // An unknown variable, or one with an empty value, falls back to "%Folder%"; without that
      // entry the part adds nothing.
      if (found != folders.end() && !found->second.empty()) {
        joined += found->second;
      } else if (auto fallback = folders.find(STRING("%Folder%")); fallback != folders.end()) {
        joined += fallback->second;
      }
    } else {
      joined += part;
    }
    joined += "/";
  }
  // Collapse runs of slashes, but keep the two of a "scheme://" prefix.
  STRING result;
  for (size_t i = 0; i < joined.size(); ++i) {
    char c = joined[i];
    if (c == '/' && !result.empty() && result.back() == '/') {
      bool after_colon = result.size() >= 2 && result[result.size() - 2] == ':';
      if (!after_colon) continue;
    }
    result += c;
  }
  if (result.empty() || result.back() != '/') result += "/";
  path = result;
  return true;
}
