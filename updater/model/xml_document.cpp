// Reading and cutting the documents of the updater's XML readers.
#include "updater/model/xml_document.h"

#include <memory>

#include "engine/core/sign/sign_check.h"
#include "updater/model/local_file.h"
#include "updater/model/xml_error.h"

namespace {

// Loads a document file into memory, finds where its text ends and words the message for a
// rejected parse. LoadXmlFile leads: it has ReadXmlFile fetch the bytes, then lets either the
// verifier or TextBeforeSignature set the text length, and the caller parses those same bytes up
// to that length. A missing or unopened file and a bad signature are logged and return false,
// while a read error or an oversized file raises _err. ParseErrorExcerpt serves the later parse
// step.
constexpr size_t kExcerptBytes = 64;
constexpr size_t kReadBlock = 65536;

}  // namespace

XmlReadStatus ReadXmlFile(const STRING& path, Log* log, std::string* out) {
  out->clear();
  LocalFile file(path, log);
  if (!file.Open()) return XmlReadStatus::kOpenFailed;
  if (file.GetSize() > kMaxXmlFileSize) return XmlReadStatus::kTooLarge;
  // Read to the end rather than to the size taken before: a file that grew
  // meanwhile is still bounded by the limit.
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (;;) {
    int n = file.Read(block.get(), static_cast<int>(kReadBlock));
    if (n < 0) return XmlReadStatus::kReadError;
    if (n == 0) break;
    out->append(block.get(), static_cast<size_t>(n));
    // Tested after each block, so the buffer passes the limit by at most one block: 16777216 +
    // 65536 = 16842752 bytes. A file of exactly the limit is accepted.
    if (out->size() > kMaxXmlFileSize) return XmlReadStatus::kTooLarge;
  }
  return XmlReadStatus::kOk;
}

bool LoadXmlFile(const STRING& path, Log* log, const char* unit, SignatureVerifier* verifier, bool required,
                 const STRING& badSignature, std::string* bytes, size_t* textLength) {
  auto note = [&](const STRING& text) {
    // The text goes through "%s" because it can hold a path, whose percent signs must not be read
    // as format.
    if (log != nullptr) log->Write(unit, kLogDiagnostic, "%s", text.c_str());
  };
  if (!LocalFile(path, log).Exists()) {
    note("Failed to find specified file (" + path + ")");
    return false;
  }
  switch (ReadXmlFile(path, log, bytes)) {
    case XmlReadStatus::kOk:
      break;
    case XmlReadStatus::kOpenFailed:
      note("Failed to open specified file (" + path + ")");
      return false;
    case XmlReadStatus::kReadError:
      throw _err("XML file (" + path + ") read error");
    case XmlReadStatus::kTooLarge:
      throw _err("XML file (" + path + ") is too large");
  }
  // The bytes checked are the bytes parsed: no second open in between.
  if (verifier != nullptr || required) {
    // With required set and no verifier, the load fails like a bad signature; the null test must
    // come first to keep the call from being made.
    if (verifier == nullptr || verifier->CheckBufferSignature(*bytes, textLength) != 0) {
      note(badSignature);
      return false;
    }
  } else {
    *textLength = TextBeforeSignature(*bytes);
  }
  return true;
}

size_t TextBeforeSignature(const std::string& data) {
  const uint8_t* lines[zumsign::kSignMaxLines];
  // Goes in as the capacity of lines and comes back as the number of lines found.
  size_t count = zumsign::kSignMaxLines;
  size_t signed_length = 0;
  int rc = zumsign::sign_find_lines(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size()),
                                    lines, &count, &signed_length, true);
  // When no usable signature block is found, the whole data counts as text, so the result never
  // exceeds the data size.
  if (rc != 0 || count == 0 || signed_length > data.size()) return data.size();
  return signed_length;
}

STRING ParseErrorExcerpt(std::string_view text, long errorIndex, const char* reason) {
  size_t at = errorIndex < 0 ? 0 : std::min(static_cast<size_t>(errorIndex), text.size());
  // At the very end (a cut-off document) show what came last.
  if (at == text.size()) at = text.size() > kExcerptBytes ? text.size() - kExcerptBytes : 0;
  std::string excerpt(text.substr(at, kExcerptBytes));
  for (char& c : excerpt) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  STRING result(excerpt);
  result += " (";
  result += reason != nullptr ? reason : "";
  result += ")";
  return result;
}
