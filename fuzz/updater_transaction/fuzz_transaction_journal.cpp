// The transaction journal's reader on arbitrary bytes: a journal a killed run
// left is read back by the next run before anything else, so a damaged one
// must only be cut short or refused, and what it counts as sound lies
// within it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/transaction/journal_file.h"
#include "updater/transaction/journal_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = ParseJournalText(text)) {
    if (parsed->sound > text.size()) __builtin_trap();
    ReadJournalState(std::move(parsed->records));
  }
  return 0;
}
