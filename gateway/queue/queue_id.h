#pragma once
// The names the queue gives: envelope ids and data file names share one
// alphabet and one length.
#include <cstddef>
#include <string_view>

// The 60 characters of envelope ids and data file names.
inline constexpr char kQueueIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
inline constexpr size_t kQueueIdLength = 13;

// Whether the text is a name the queue could have drawn: an envelope id or
// a data file name. Text read from a file that is not one names nothing in
// the queue's folders (least of all a path outside them).
constexpr bool IsQueueId(std::string_view text) {
  return text.size() == kQueueIdLength && text.find_first_not_of(kQueueIdAlphabet) == std::string_view::npos;
}
