#pragma once
// Whether mail readers agree on the boundary of a multipart: the boundary
// parameter read from the raw Content-Type fields in the ways readers read it.
//
// Readers differ on comments, escapes, text behind a closing quote, blanks in
// a value, repeated parameters, the RFC 2231 forms and their charsets. A
// boundary counts only when every such reading gives the same text and that
// text is printable ASCII without quotes or backslashes (RFC 2046's
// characters, and in a quoted value the others real mail writes, such as
// "@"), with no RFC 2047 encoded word in it (which some readers decode):
// otherwise the parts a reader finds may not be the ones the gateway checks.
#include <string>
#include <vector>

// content_types: the value of every Content-Type field of the header, in
// order, each as written after its colon (comments not removed). parsed: the
// boundary the header parameters gave (the first "boundary" value). True
// when every reader takes parsed, without the blanks at its end, for the
// boundary; the text that then matters is printable ASCII, never a control
// character, an 8-bit byte, a quote or a backslash.
bool IsSureBoundary(const std::vector<std::string>& content_types, const std::string& parsed);
