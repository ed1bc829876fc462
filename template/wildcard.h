#pragma once
// The one wildcard matcher of the system, for FOR tags, mask lists, policy
// groups, access rules and routes.

#include <string>

namespace vorn {

// Matches `text` against `mask`: "*" stands for any run of bytes (also an
// empty one), "?" for exactly one byte, and a backslash directly before "*"
// or "?" makes that character literal. Bytes are compared exactly, so the
// match is case-sensitive; lower-case both strings for a case-insensitive
// match. Only a mask of exactly "*" matches an empty text.
//
// This is the one mask matcher of the whole system (FOR tags, configuration
// mask lists, policy groups, access rules, routes). It scans the mask from its
// end and places each literal at its rightmost occurrence, which gives
// results that differ from a textbook glob for some masks; those results are
// relied upon by stored configurations, so keep them.
//
// Pure function: no state between calls, safe in any thread.
bool wildcard_match(const std::string& text, const std::string& mask);

// The negation of wildcard_match for the same arguments ("!=" in FOR tags).
bool wildcard_mismatch(const std::string& text, const std::string& mask);

}  // namespace vorn
