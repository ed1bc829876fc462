// The transaction journal's reader on arbitrary bytes: a journal a killed run
// left is read back by the next run before anything else, so a damaged one
// must only be cut short or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/transfer/journal_file.h"
#include "updater/transfer/journal_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto records = ParseJournalText(text)) ReadJournalState(std::move(*records));
  return 0;
}
