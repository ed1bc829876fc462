// The envelope-file reader over arbitrary file text (a queue folder survives
// crashes and hand edits, so the reader sees damaged files). What the reader
// accepts must write back to a text that reads back to itself; the writer
// blanks CR and NUL (they never come from a session), so texts holding them
// are only read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/queue/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CEnvelope envelope;
  const bool writable = text.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
  const bool accepted = envelope.ParseFileText(text);
  // A text the reader takes holds no damage it said; the damage it says
  // names an owed-report line.
  if (accepted ? !envelope.Damage().empty()
               : !envelope.Damage().empty() && envelope.Damage().rfind("an owed-report line", 0) != 0) {
    std::abort();
  }
  if (accepted && writable) {
    std::string written = envelope.FileText();
    CEnvelope again;
    if (!again.ParseFileText(written) || again.FileText() != written) std::abort();
  }
  CEnvelope lines;
  lines.ParseRecipientLine(text);
  return 0;
}
