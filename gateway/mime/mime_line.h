#pragma once
// Reading one normalised line of a message for the MIME parser.
#include <istream>
#include <span>
#include <string>
#include <string_view>

// What the beginning of a line was recognised as; only the first match counts.
enum class MimeLineMarker {
  kNone,
  kBegin,            // "begin", any letter case (readers start uuencoded data at "BEGIN" too)
  kEnd,              // "end"
  kEmpty,            // "\n" alone
  kClosingBoundary,  // "--" boundary "--"
  kOpeningBoundary   // "--" boundary
};

struct MimeLine {
  std::string text;  // normalised; ends in "\n" unless at_end
  // The bytes as they stand in the input, with the LF when one ended the
  // line: a body holds exactly these, blanks before the line end included.
  std::string raw;
  MimeLineMarker marker = MimeLineMarker::kNone;
  bool at_end = false;  // the input ended (or failed) while reading this line
  // For a boundary line (the delimiter alone, as Python's email package
  // matches it): the multipart it belongs to, its index in the list of open
  // multiparts.
  size_t level = 0;
  // The line begins with the delimiter of an open multipart only when
  // letter case is ignored or with more text behind it, or the first
  // multipart (innermost first) whose delimiter it begins with so is not the
  // one it belongs to: readers that match delimiters without case
  // (reformime, ripmime) or by their beginning take it for a delimiter, or
  // for another one; strict readers for text, or for the one it is.
  bool lenient_boundary = false;
  // ... the delimiter it matches so is a closing one, and its multipart.
  bool lenient_closing = false;
  size_t lenient_level = 0;
  // Read while a header was expected, the line cannot belong to one (it is
  // neither a field, nor a continuation, nor empty): readers take it for the
  // first line of the body, and so it is normalised as a body line.
  bool ends_header = false;

  bool IsBoundary() const {
    return marker == MimeLineMarker::kClosingBoundary || marker == MimeLineMarker::kOpeningBoundary;
  }
};

// Boundary markers of one multipart; a forwarded message has none (set is
// false): it ends with the part that holds it.
struct MimeBoundaryMarkers {
  std::string opening;  // "--" + boundary
  std::string closing;  // "--" + boundary + "--"
  bool set = true;
  bool digest = false;  // a multipart/digest: its parts are messages unless they say otherwise
};

// Where a line ends: at each LF (the queued message has CR LF line ends
// only), or, as Python's email package reads a message it is handed, also
// at a CR alone (a message decoded out of a forwarded one holds what its
// sender wrote).
enum class MimeLineEnds { kLf, kAny };

// Reads the bytes up to the next LF (or line end, see MimeLineEnds) and
// normalises them: a line with any
// visible byte loses its trailing CR, LF, TAB and blanks (in a header, a line
// of CRs alone is empty), so that markers and delimiters are matched with
// blanks behind them ignored; raw keeps the line untouched. A complete line
// gets one "\n" and its marker; the last, unterminated line of the input is
// returned as it is with at_end set.
//
// A header line is what mail readers take for one: a field (a name of
// visible characters, blanks allowed before its ":"), a line that begins
// with ":", a blank or a TAB, or "From ". Any other line in a header (one that begins with a control byte
// or an 8-bit byte among them) ends it: see MimeLine::ends_header.
//
// levels are the open multiparts, the outermost first. A line is tested
// against the innermost one first (its closing, then its opening marker),
// then against those around it, as a reader of nested parts finds the
// boundary of the part it is in before the ones that enclose it.
// With MimeLineEnds::kAny a line ended by a CR alone has that CR last in raw.
void ReadMimeLine(std::istream& input, bool headers, std::span<const MimeBoundaryMarkers> levels, MimeLine& line,
                  MimeLineEnds ends = MimeLineEnds::kLf);
