#pragma once
// Reading one normalised line of a message for the MIME parser.
#include <istream>
#include <span>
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
  // For a boundary line: the multipart it belongs to (its index in the list
  // of open multiparts), and whether the line is the delimiter alone. A line
  // with more characters behind the delimiter still counts, but readers
  // disagree on it.
  size_t level = 0;
  bool exact = true;

  bool IsBoundary() const {
    return marker == MimeLineMarker::kClosingBoundary || marker == MimeLineMarker::kOpeningBoundary;
  }
};

// Boundary markers of one multipart.
struct MimeBoundaryMarkers {
  std::string opening;  // "--" + boundary
  std::string closing;  // "--" + boundary + "--"
};

// Reads the bytes up to the next LF and normalises them: in a header, leading
// control bytes (and bytes 128..255) are dropped and replaced by one TAB; a
// line with any visible byte loses its trailing CR, LF, TAB and blanks. A
// complete line gets one "\n" and its marker; the last, unterminated line of
// the input is returned as it is with at_end set.
//
// levels are the open multiparts, the outermost first. A line is tested
// against the innermost one first (its closing, then its opening marker),
// then against those around it, as a reader of nested parts finds the
// boundary of the part it is in before the ones that enclose it.
void ReadMimeLine(std::istream& input, bool headers, std::span<const MimeBoundaryMarkers> levels, MimeLine& line);
