// How the updater's XML readers get their document: the file is read once and
// whole (the same bytes are checked and parsed), the signature lines behind
// the document are cut off, and the text up to the first closing tag of the
// root element is parsed as final, so a cut-off document is an error.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "updater/model/expat_impl.h"
#include "updater/model/log.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"

// A description or site file above this is refused before it is read.
inline constexpr size_t kMaxXmlFileSize = size_t{16} << 20;

enum class XmlReadStatus {
  kOk,
  kOpenFailed,  // LocalFile logged its own line
  kReadError,
  kTooLarge,
};

// Reads the whole file (at most kMaxXmlFileSize bytes) into *out.
XmlReadStatus ReadXmlFile(const STRING& path, Log* log, std::string* out);

// Loads an updater XML file for a reader: it must exist (else "Failed to
// find specified file (path)"), be read whole (else "Failed to open
// specified file (path)"; a read error or a file above the limit raises
// _err), and carry a good signature when a verifier is given or `required`
// (else badSignature is logged). *textLength is then the length of the
// document in front of the signature lines. Failures are logged to unit.
bool LoadXmlFile(const STRING& path, Log* log, const char* unit, SignatureVerifier* verifier, bool required,
                 const STRING& badSignature, std::string* bytes, size_t* textLength);

// Length of the data in front of a trailing block of signature lines; the
// whole length when there is none. Only the shape of the lines is looked at.
size_t TextBeforeSignature(const std::string& data);

// "near " text of a rejected document: a short excerpt at Expat's error
// position with control characters blanked (it goes into a log of lines),
// and Expat's reason.
STRING ParseErrorExcerpt(std::string_view text, long errorIndex, const char* reason);

struct XmlParseOutcome {
  enum Result {
    kParsed,
    kNoBuffer,  // Expat could not provide a buffer
    kRejected,  // Expat found the text faulty; see excerpt
  };
  Result result = kParsed;
  bool markerFound = false;  // the text was cut behind the root's closing tag
  STRING excerpt;
};

// Parses text up to the end of the first `marker` ("/" root-name ">") as a
// complete document. An exception a handler raised passes through.
template <class Reader>
XmlParseOutcome ParseDocumentText(CExpatImpl<Reader>& reader, std::string_view text, std::string_view marker) {
  XmlParseOutcome outcome;
  // The search stops at the first NUL, as Expat would reject one anyway.
  std::string_view searched = text.substr(0, text.find('\0'));
  size_t at = searched.find(marker);
  if (at != std::string_view::npos) {
    outcome.markerFound = true;
    text = text.substr(0, at + marker.size());
  }
  void* buffer = reader.GetBuffer(static_cast<int>(text.size() + 1));
  if (buffer == nullptr) {
    outcome.result = XmlParseOutcome::kNoBuffer;
    return outcome;
  }
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  static_cast<char*>(buffer)[text.size()] = '\0';
  if (!reader.ParseBuffer(static_cast<int>(text.size()), true)) {
    outcome.result = XmlParseOutcome::kRejected;
    outcome.excerpt = ParseErrorExcerpt(text, reader.ErrorByteIndex(), reader.ErrorText());
  }
  return outcome;
}

// LoadXmlFile, then a new parser for the reader ("Failed to create parser"
// when there is none) and ParseDocumentText. Empty when the file or the
// parser was unusable (logged); _err from the load or a handler passes.
template <class Reader>
std::optional<XmlParseOutcome> LoadAndParse(CExpatImpl<Reader>& reader, const STRING& path, Log* log, const char* unit,
                                            SignatureVerifier* verifier, bool required, const STRING& badSignature,
                                            std::string_view marker) {
  std::string bytes;
  size_t textLength = 0;
  if (!LoadXmlFile(path, log, unit, verifier, required, badSignature, &bytes, &textLength)) return std::nullopt;
  if (!reader.CreateParser(nullptr, nullptr)) {
    if (log != nullptr) log->Write(unit, kLogDiagnostic, "Failed to create parser");
    return std::nullopt;
  }
  return ParseDocumentText(reader, std::string_view(bytes).substr(0, textLength), marker);
}
