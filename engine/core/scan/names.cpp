// Detection names from the bases' names blocks, and the name masks.
#include "engine/core/scan/names.h"

#include <cstring>

#include "engine/core/bases/base_object.h"
#include "engine/core/file/name_form.h"
#include "engine/core/runtime/core.h"
#include "engine/core/scan/object_record.h"

namespace scan {
namespace {

// Turns a reference into a base's names block into a full dotted name, and tests object names
// against wildcard masks. For a detection name, the owning base is found by address, then its
// block is read backwards from the referenced line to fill in the parts that the leading dots
// leave open; text outside the bases is copied within the length limit. List masks are rewritten
// once when added and names each time they are tested, both through MakeNameForm, so that the two
// sides compare in one form.
constexpr int kMaxInheritedParts = 16;
constexpr size_t kPartLimit = 128;

// The names text of the base file that holds `name`, or null.
bool holds(const BaseObject* base, const char* name) {
  if (base == nullptr || base->names.empty()) return false;
  const char* begin = base->names.data();
  const char* end = begin + base->names.size();
  // std::less orders pointers into unrelated buffers too, which the built-in operators do not
  // promise; end itself lies outside the block.
  return std::less_equal<const char*>()(begin, name) && std::less<const char*>()(name, end);
}

const BaseObject* owner_of(const ScanEngineCore& core, const char* name) {
  if (holds(core.loading_base, name)) return core.loading_base;
  for (const auto& base : core.loaded_bases) {
    if (holds(base.get(), name)) return base.get();
  }
  return nullptr;
}

// The line before the one starting at `line` (every line is preceded by a
// line-end byte; the block's first byte is the one in front of line one).
const char* previous_line(const char* block, const char* line) {
  if (line <= block + 1) return nullptr;
  const char* p = line - 2;  // the last byte of the previous line, or its terminator when empty
  while (p >= block + 1 && *p != '\0') --p;
  return p + 1;
}

const char* line_start(const char* block, const char* name) {
  const char* p = name;
  while (p > block + 1 && p[-1] != '\0') --p;
  return p;
}

// The m-th part (from 1) of a line: the text between its dots.
std::string_view part_of(const char* line, int m) {
  std::string_view text(line);
  for (int i = 1; i < m; ++i) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return {};
    text.remove_prefix(dot + 1);
  }
  const size_t dot = text.find('.');
  return text.substr(0, std::min(dot, kPartLimit));
}

std::string copy_limited(const char* text) {
  const size_t length = strnlen(text, kNameTextLimit);
  return length >= kNameTextLimit ? std::string() : std::string(text, length);
}

// Lines starting with '#' are stepped over, both as the referenced line and as sources of parts.
// Each leading dot asks for one part, filled from the last to the first, and each search starts
// again just above the line. With the lines "A.B.x", ".D.y" and "..c" in that order, part 2 comes
// from ".D.y" and part 1, empty there, from "A.B.x", giving "A.D.c".
std::string build_name(const char* block, const char* name) {
  const char* line = line_start(block, name);
  while (line != nullptr && line[0] == '#') line = previous_line(block, line);
  if (line == nullptr) return {};
  if (line[0] != '.') return copy_limited(line);
  int dots = 0;
  while (line[dots] == '.' && dots < kMaxInheritedParts) ++dots;
  std::string result = copy_limited(line + dots);
  for (int m = dots; m >= 1; --m) {
    const char* earlier = previous_line(block, line);
    while (earlier != nullptr) {
      if (earlier[0] != '#') {
        const std::string_view part = part_of(earlier, m);
        if (!part.empty()) {
          result = std::string(part) + "." + result;
          break;
        }
      }
      earlier = previous_line(block, earlier);
    }
    if (earlier == nullptr) break;  // the first line has no previous line
  }
  return result;
}

// Leaves mask behind the closing bracket whether or not c was found, or at the end of an unclosed
// set. A ']' right after '[' or '!' is a member, so "[]a]" accepts ']' and 'a'.
bool set_matches(const char*& mask, char c) {
  // mask points after "["
  bool negate = false;
  if (*mask == '!') {
    negate = true;
    ++mask;
  }
  bool found = false;
  bool first = true;
  while (*mask != '\0' && (first || *mask != ']')) {
    first = false;
    const char low = *mask;
    if (mask[1] == '-' && mask[2] != '\0' && mask[2] != ']') {
      const char high = mask[2];
      if (low <= c && c <= high) found = true;
      mask += 3;
    } else {
      if (low == c) found = true;
      ++mask;
    }
  }
  if (*mask == ']') ++mask;
  return found != negate;
}

bool wildcard(const char* name, const char* mask, int depth) {
  if (depth > 64) return false;  // bounds the backtracking of long star runs
  while (*mask != '\0') {
    switch (*mask) {
      case '*': {
        while (*mask == '*') ++mask;
        if (*mask == '\0') return true;
        // The rest of the mask now starts with something that consumes a character, so the empty
        // tail of name need not be tried.
        for (const char* rest = name; *rest != '\0'; ++rest) {
          if (wildcard(rest, mask, depth + 1)) return true;
        }
        return false;
      }
      case '?':
        if (*name == '\0') return false;
        ++name;
        ++mask;
        break;
      case '[':
        if (*name == '\0') return false;
        ++mask;
        if (!set_matches(mask, *name)) return false;
        ++name;
        break;
      default:
        if (*name != *mask) return false;
        ++name;
        ++mask;
    }
  }
  return *name == '\0';
}

}  // namespace

char* make_detection_name(const ScanEngineCore& core, char* buffer, const char* name) {
  buffer[0] = '\0';
  if (name == nullptr) return buffer;
  const BaseObject* base = owner_of(core, name);
  const std::string text = base != nullptr ? build_name(base->names.data(), name) : copy_limited(name);
  // Inherited parts can push the name past kNameTextLimit, so it is cut to 511 bytes plus the
  // terminator.
  const size_t length = std::min(text.size(), kDetectionNameSize - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return buffer;
}

int mask_list_add(std::vector<std::string>& list, const char* mask) {
  if (mask == nullptr || mask[0] == '\0') {
    list.clear();
    return 0;
  }
  std::string stored;
  for (const char* p = mask; *p != '\0'; ++p) {
    if (p[0] == '.' && p[1] == '*' && (p[2] == '/' || p[2] == '\\' || p[2] == '\0')) {
      // The length stays the same, but the dot is no longer required: "*.*" becomes "***" and also
      // matches a name without an extension.
      stored += "**";
      ++p;
      continue;
    }
    stored += *p;
  }
  zumio::MakeNameForm(stored.data());
  list.push_back(std::move(stored));
  return int(list.size());
}

int mask_match(const std::vector<std::string>& list, const char* name) {
  if (name == nullptr || list.empty()) return 0;
  std::string form(name);
  zumio::MakeNameForm(form.data());
  for (const std::string& mask : list) {
    if (form == mask || wildcard(form.c_str(), mask.c_str(), 0)) return 1;
  }
  return 0;
}

int mask_wildcard_match(const char* name, const char* mask) { return wildcard(name, mask, 0) ? 1 : 0; }

bool name_masks_allow(const ScanEngineCore& core, const char* name) {
  const uint32_t object_mode = core.current_mode;
  if ((object_mode & mode::kSkipExcluded) != 0 && mask_match(core.exclusion_masks, name) != 0) return false;
  // The low four bits are compared as a number, not tested as a flag; in mode 3 a null name or an
  // empty inclusion list rejects.
  if ((object_mode & mode::kWhichFiles) == 3 && mask_match(core.inclusion_masks, name) == 0) return false;
  return true;
}

}  // namespace scan
