// The mask matcher: literals placed at their rightmost occurrence, with
// memos for masks of many stars.
#include "template/wildcard.h"

#include "template/wildcard_detail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// True for an empty string too: "the mask before index m is empty or
// consists of '*' only".
bool all_stars(std::string_view s) { return s.find_first_not_of('*') == npos; }

// Start of the rightmost occurrence of `lit` lying wholly within text
// indexes 0..last, or npos.
std::size_t rightmost(std::string_view text, std::ptrdiff_t last, std::string_view lit) {
  if (last < 0) return npos;
  const auto span = static_cast<std::size_t>(last) + 1;
  if (lit.size() > span) return npos;
  return text.substr(0, span).rfind(lit);
}

// Where a scan stands before it processes mask index `m`.
struct Point {
  std::ptrdiff_t m;
  std::ptrdiff_t t;
  bool star_seen;
  bool wildcard_last;
  bool operator==(const Point&) const = default;
};

struct PointHash {
  std::size_t operator()(const Point& p) const noexcept {
    const auto h = static_cast<std::uint64_t>(p.m) * 0x9E3779B97F4A7C15ull ^
                   static_cast<std::uint64_t>(p.t) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (p.star_seen ? 1u : 0u) ^ (p.wildcard_last ? 2u : 0u));
  }
};

// One top-level match.
//
// A literal placed after a star may be retried further left by a nested
// match of a prefix of the text against a derived mask: the mask up to the
// current wildcard followed by the literal. Done plainly, that doubles the
// work for every star, so a mask of a few dozen stars would never finish.
// Two memos keep it polynomial without changing any result:
//  - a nested match is identified by the prefix length and the derived mask
//    (every nested text is a prefix of the top-level text);
//  - once a scan has passed an unescaped wildcard inside the part of its mask
//    that equals the top-level mask, what follows depends only on the mask
//    index, t and the two flags: the literal and escape state gathered since
//    that wildcard come from the same mask characters, and the rest of the
//    scan reads no text beyond index t. Nested scans record those points;
//    every scan looks them up.
// The memos start after the first few retries, which most masks never reach.
class Matcher {
 public:
  Matcher(std::string_view text, unsigned plain_retries) : text_(text), plain_retries_(plain_retries) {}

  // `shared`: how many leading characters of `mask` are known to equal the
  // top-level mask's.
  bool scan(std::string_view text, const std::string& mask, std::size_t shared, bool record);

 private:
  bool walk(std::string_view text, const std::string& mask, std::size_t shared, std::vector<Point>* path);
  bool nested(std::size_t length, std::string mask, std::size_t shared);

  std::string_view text_;
  unsigned plain_retries_;  // retries left before the memos start
  std::unordered_map<std::string, std::uint64_t> mask_ids_;
  std::unordered_map<std::uint64_t, bool> nested_results_;
  std::unordered_map<Point, bool, PointHash> continuations_;
};

bool Matcher::nested(std::size_t length, std::string mask, std::size_t shared) {
  // Few retries cost less than keeping the memos.
  if (plain_retries_ > 0) {
    --plain_retries_;
    return scan(text_.substr(0, length), mask, shared, false);
  }
  const auto id = mask_ids_.emplace(std::move(mask), mask_ids_.size()).first;
  const std::uint64_t key = id->second * (static_cast<std::uint64_t>(text_.size()) + 1) + length;
  if (const auto hit = nested_results_.find(key); hit != nested_results_.end()) return hit->second;
  const bool result = scan(text_.substr(0, length), id->first, shared, true);
  nested_results_[key] = result;
  return result;
}

bool Matcher::scan(std::string_view text, const std::string& mask, std::size_t shared, bool record) {
  if (!record) return walk(text, mask, shared, nullptr);
  std::vector<Point> path;
  const bool result = walk(text, mask, shared, &path);
  for (const Point& p : path) continuations_.emplace(p, result);
  return result;
}

bool Matcher::walk(std::string_view text, const std::string& mask, std::size_t shared_prefix,
                   std::vector<Point>* path) {
  if (text.empty() && mask.empty()) return true;
  if (mask == "*") return true;
  if (text.empty() || mask.empty()) return false;
  if (mask.find_first_of("*?") == npos) return text == mask;

  const auto shared = static_cast<std::ptrdiff_t>(shared_prefix);
  // t: rightmost text index not yet accounted for; -1 once the text is used up.
  auto t = static_cast<std::ptrdiff_t>(text.size()) - 1;
  std::string reversed;  // the literal since the last wildcard, right to left
  bool star_seen = false;
  bool wildcard_last = false;
  bool wildcard_seen = false;
  bool escape = false;
  std::ptrdiff_t last_wildcard = -1;  // index of the last unescaped wildcard

  for (auto m = static_cast<std::ptrdiff_t>(mask.size()) - 1; m >= 0; --m) {
    if (t == -1) return false;
    if (wildcard_seen && last_wildcard < shared && (path != nullptr || !continuations_.empty())) {
      const Point here{m, t, star_seen, wildcard_last};
      if (const auto hit = continuations_.find(here); hit != continuations_.end()) return hit->second;
      if (path != nullptr) path->push_back(here);
    }
    const char c = mask[static_cast<std::size_t>(m)];
    const bool wildcard = c == '*' || c == '?';
    if (!wildcard && c != '\\') {
      wildcard_last = false;
      reversed.push_back(c);
      escape = false;
      continue;
    }
    if (c == '\\') {
      // A run of backslashes counts as one literal backslash.
      if (!escape) {
        reversed.push_back('\\');
        escape = true;
      }
      continue;
    }
    if (m > 0 && mask[static_cast<std::size_t>(m) - 1] == '\\') {
      reversed.push_back(c);
      escape = true;
      continue;
    }

    wildcard_seen = true;
    last_wildcard = m;
    const bool star = c == '*';
    const std::string_view before(mask.data(), static_cast<std::size_t>(m));
    if (!reversed.empty()) {
      const std::string literal(reversed.rbegin(), reversed.rend());
      reversed.clear();
      const auto length = static_cast<std::ptrdiff_t>(literal.size());
      if (!star_seen) {
        // Anchored: the literal must end exactly at t.
        if (length > t + 1 || text.compare(static_cast<std::size_t>(t + 1 - length), literal.size(), literal) != 0)
          return false;
        if (star) {
          if (t + 1 == length)
            t = all_stars(before) ? 0 : -1;
          else
            t -= length;
        } else {
          if (t < length) return false;  // nothing left for the "?"
          t -= length;
        }
      } else {
        // Floating: the literal goes to its rightmost occurrence.
        const std::size_t p = rightmost(text, t, literal);
        if (p == npos) return false;
        if (p == 0) {
          if (!star) return false;
          t = all_stars(before) ? 0 : -1;
        } else {
          t = static_cast<std::ptrdiff_t>(p) - 1;
          if (t > 0) {
            if (const std::size_t r = rightmost(text, t, literal); r != npos) {
              std::string derived = mask.substr(0, static_cast<std::size_t>(m) + 1);
              derived += literal;
              const auto keep = std::min(shared, m + 1);
              if (nested(r + 1, std::move(derived), static_cast<std::size_t>(keep))) return true;
            }
          }
        }
      }
    }

    if (star) {
      star_seen = true;
      wildcard_last = true;
      if (m == 0) {
        t = 0;
        break;
      }
      continue;
    }
    if (t == 0) return all_stars(before);
    if (m > 0)
      --t;
    else if (wildcard_last && star_seen)
      t = 0;
    wildcard_last = true;
  }

  const std::string literal(reversed.rbegin(), reversed.rend());
  const auto length = static_cast<std::ptrdiff_t>(literal.size());
  if (!wildcard_seen) return text == literal;
  if (wildcard_last && t == 0) return true;
  if (star_seen) {
    if ((t != 0 && literal.empty()) || length > t + 1) return false;
    return text.starts_with(literal);
  }
  return length == t + 1 && text.starts_with(literal);
}

}  // namespace

namespace detail {

bool wildcard_match_tuned(const std::string& text, const std::string& mask, unsigned plain_retries) {
  return Matcher(text, plain_retries).scan(text, mask, mask.size(), false);
}

}  // namespace detail

bool wildcard_match(const std::string& text, const std::string& mask) {
  return detail::wildcard_match_tuned(text, mask, detail::kPlainRetries);
}

bool wildcard_mismatch(const std::string& text, const std::string& mask) { return !wildcard_match(text, mask); }

}  // namespace vorn
