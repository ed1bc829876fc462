#pragma once
// Header field values of a MIME part: tokenizing, comment removal, parameter
// parsing and the uuencode "begin" line. File names are stored as mail
// clients show them, with every control character replaced.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/mime/mime_parser.h"

enum class HeaderTokenKind : int {
  kEnd = 0,       // appended once after the last token, empty text
  kBlank = 1,     // one space, TAB, CR or LF
  kComment = 2,   // "(...)", nesting counted; text without the parentheses
  kWord = 3,      // quoted string, domain literal or atom
  kSpecial = 4,   // one of , : < > @
  kSemicolon = 5  // ;
};

struct HeaderToken {
  HeaderTokenKind kind;
  std::string text;
  bool operator==(const HeaderToken&) const = default;
};

// True when text begins with prefix, letter case ignored.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The field syntax of every header the gateway reads (reception, message and
// part headers): a name of printable US-ASCII characters but the colon (33
// to 126), then the colon, with blanks (spaces and TABs) allowed before the
// colon, the obsolete form receivers must accept. Returns the position of
// that colon, or npos when the line cannot be a field (no name, a blank or
// a control or 8-bit byte in the name, no colon).
size_t HeaderFieldColon(std::string_view line);

// The name of a field line without the blanks before its colon; empty when
// the line cannot be a field.
std::string_view HeaderFieldName(std::string_view line);

// Whether the field line's name is `name` (printable US-ASCII but the colon,
// any letter case): the same as EqualsNoCase(HeaderFieldName(line), name),
// without a walk to the colon of a line that begins otherwise.
bool IsFieldNamed(std::string_view line, std::string_view name);

// A field line written with no blanks before its colon, the form every
// reader takes for the same field (some end a header at the obsolete form
// and read the rest as the body); any other line as it stands.
std::string WithoutBlanksBeforeColon(std::string_view line);

// The content fields (Content-Type, Content-Transfer-Encoding, any letter
// case, blanks before the colon allowed) a line holds behind its first
// byte: each from its name to the line's end (its line end kept), or, found
// inside a quoted value (a parameter, a file name), to the quote that
// closes it. Readers that strip bytes glued in front of a field name (a
// byte order mark, ^A, NUL) or find a field name and colon anywhere in a
// header (inside another value, behind a cut line) read them as fields.
std::vector<std::string> ContentFieldsInside(std::string_view line);

std::vector<HeaderToken> TokenizeHeaderValue(std::string_view value);

// Removes parenthesised comments (nesting counted) outside quoted strings,
// where parentheses are ordinary characters (a boundary may hold them); a
// line whose parentheses do not balance is left unchanged.
std::string StripHeaderComments(std::string_view line);

// Parses "main-value; name=value; ..." into parameters: the main value under
// main_key, then the recognised parameters "name" (name= and filename=),
// "charset" and "boundary". A parameter out of place is skipped up to the
// next ";", as mail clients skip it. File names are stored decoded to UTF-8:
// encoded words, and the RFC 2231 forms ("filename*0*=" ...) joined into one
// more "name" value; a boundary in the RFC 2231 form is read too.
void ParseHeaderParameters(std::string_view value, const std::string& main_key, MimeParameters& parameters);

// True when the text holds what readers may take for an RFC 2047 encoded
// word: "=?" and, somewhere behind it, "?=". RFC 2047 allows none in a type,
// a transfer encoding or a boundary, and readers differ there: Python's
// email package (its default policy) decodes such words, others keep the
// text as it stands.
bool HoldsEncodedWord(std::string_view text);

// True when the type of a Content-Type value (all before its first ";"
// outside quoted strings and comments; comments do not count) begins an
// encoded word: readers that decode it may find another type there, and
// parameters in it.
bool TypeHoldsEncodedWord(std::string_view value);

// Stores the first word of a Content-Transfer-Encoding value as "encoding".
void ParseTransferEncoding(std::string_view value, MimeParameters& parameters);

// A uuencode header: "begin" (any case), then an octal mode and a file name
// (which may be missing), or a file name alone. On success stores "name" and
// "encoding" = "x-uue" and returns true; otherwise stores nothing.
bool ParseUuencodeHeader(std::string_view line, MimeParameters& parameters);
