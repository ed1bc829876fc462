#pragma once
// The wildcard matcher with its memo threshold open, for tests.

#include <limits>
#include <string>

// The wildcard matcher with its memo threshold open, so that the memoised
// and the plain scan can be compared. Not for general use.
namespace vorn::detail {

// Retries of a floating literal made plainly before the memos start.
inline constexpr unsigned kPlainRetries = 64;
// Never start the memos: the plain scan, exponential in the number of stars.
inline constexpr unsigned kNeverMemoise = std::numeric_limits<unsigned>::max();

bool wildcard_match_tuned(const std::string& text, const std::string& mask, unsigned plain_retries);

}  // namespace vorn::detail
