#pragma once
// Reading one normalised line of a message for the MIME parser.
#include <istream>
#include <string>
#include <string_view>

// What the beginning of a line was recognised as; only the first match counts.
enum class MimeLineMarker {
  kNone,
  kBegin,            // "begin"
  kEnd,              // "end"
  kEmpty,            // "\n" alone
  kClosingBoundary,  // "--" boundary "--"
  kOpeningBoundary   // "--" boundary
};

struct MimeLine {
  std::string text;  // normalised; ends in "\n" unless at_end
  MimeLineMarker marker = MimeLineMarker::kNone;
  bool at_end = false;  // the input ended (or failed) while reading this line

  bool IsBoundary() const {
    return marker == MimeLineMarker::kClosingBoundary || marker == MimeLineMarker::kOpeningBoundary;
  }
};

// Boundary markers of a multipart message; empty until the message header
// names a boundary.
struct MimeBoundaryMarkers {
  std::string opening;  // "--" + boundary
  std::string closing;  // "--" + boundary + "--"
  bool set = false;
};

// Reads the bytes up to the next LF and normalises them: in a header, leading
// control bytes (and bytes 128..255) are dropped and replaced by one TAB; a
// line with any visible byte loses its trailing CR, LF, TAB and blanks. A
// complete line gets one "\n" and its marker; the last, unterminated line of
// the input is returned as it is with at_end set.
void ReadMimeLine(std::istream& input, bool headers, const MimeBoundaryMarkers& markers, MimeLine& line);
