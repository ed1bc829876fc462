// EngineReports: the pipe of the engine processes' standard error and its
// lines in the daemon's log.
#include "gateway/daemon/engine_reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "gateway/core/strings.h"

bool EngineReports::Open() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  return true;
}

void EngineReports::Drain() {
  if (!read_.ok()) return;
  char block[4096];
  for (;;) {
    const ssize_t got = read(read_.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // The read end is non-blocking, so an empty pipe ends the loop with an error instead of
    // stalling the caller.
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (block[i] != '\n') {
        // A line without its newline yet stays in partial_ for the next block or call; past
        // kLineMax its bytes are read but dropped.
        if (partial_.size() < kLineMax) partial_ += block[i];
        continue;
      }
      const std::string text = ReplaceControlCharacters(partial_);
      partial_.clear();
      if (!text.empty()) runs_.Failed("Anti-Virus engine: " + text, "Anti-Virus engine: " + text + ".");
    }
  }
  runs_.Tick();
}
