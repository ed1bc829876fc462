// Formats a network module line and writes it at its level.
#include "updater/transfer/net_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
// Measures the formatted line with one vsnprintf pass, fills a string of that length with a
// second, and hands it to the Log. Both public functions come through here, after returning at
// once on a null Log.
void WriteLine(Log* log, const char* unit, int level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // args is still unread because the measuring pass used a copy; a va_list cannot be walked twice.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  log->Write(unit, level, "%s", text.c_str());
}
}  // namespace

void NetLog(Log* log, const char* unit, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteLine(log, unit, kLogDiagnostic, format, args);
  va_end(args);
}

void NetLogAt(Log* log, const char* unit, int level, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteLine(log, unit, level, format, args);
  va_end(args);
}
