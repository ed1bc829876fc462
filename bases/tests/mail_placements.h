// Messages where readers meet them: as a file of its own (notes.eml), and
// as another reader's reading, a saved message in a .txt and in an mbox
// (a "From " line first), each in a ZIP.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bases/tests/bundled_fixture.h"
#include "bases/tests/mime_base64.h"

namespace bundled {

inline const std::string kNotesHeader = "From: a@example.org\r\nSubject: notes\r\nMIME-Version: 1.0\r\n";
inline const std::string kNotesFile = "Content-Type: application/octet-stream; name=\"e.com\"\r\n";

// A multipart message of the parts (each with its header) under boundary
// "b", its header ended by header_end.
inline std::string NotesMultipart(const std::vector<std::string>& parts, const std::string& header_end = "\r\n") {
  std::string out = kNotesHeader + "Content-Type: multipart/mixed; boundary=\"b\"\r\n" + header_end;
  for (const std::string& part : parts) out += "--b\r\n" + part;
  return out + "--b--\r\n";
}

// A file part in base64 under an encoding field with `blanks` blanks in
// front of the name.
inline std::string Base64FilePart(const std::string& content, size_t blanks = 1) {
  return kNotesFile + "Content-Transfer-Encoding:" + std::string(blanks, ' ') + "base64\r\n\r\n" + MimeBase64(content);
}

class MailPlacementsTest : public BundledBasesTest {
 protected:
  // The files that hold `file` in each placement, and the placement's name.
  std::vector<std::pair<std::string, std::string>> Placements(const std::string& file) {
    WriteFile("notes.eml", file);
    WriteFile("notes.txt", file);
    WriteFile("mbox", "From a@example.org Mon Dec 14 10:00:00 2026\r\n" + file);
    Run("rm -f t.zip m.zip && " VESTRA_ZIP " -q t.zip notes.txt && " VESTRA_ZIP " -q m.zip mbox");
    return {{"notes.eml", "a message"}, {"t.zip", ".txt in a ZIP"}, {"m.zip", "mbox in a ZIP"}};
  }

  uint32_t VerdictOf(const std::string& name) {
    uint32_t status = 1;
    Scan(name, &status);
    return Verdict(status);
  }
};

}  // namespace bundled
