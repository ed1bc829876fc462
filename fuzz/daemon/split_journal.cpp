// The split journal reader on arbitrary bytes: a journal left by a crash is
// read back at start-up, so a damaged one must only be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/queue/split_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SplitJournal journal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseSplitJournal(text, journal)) {
    SplitJournal again;
    if (!ParseSplitJournal(FormatSplitJournal(journal), again) || again.envelope_texts != journal.envelope_texts ||
        again.stored != journal.stored)
      __builtin_trap();
  }
  return 0;
}
