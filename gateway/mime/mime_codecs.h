#pragma once
// Transfer-encoding codecs of message parts. Each works from an input byte
// stream to an output byte stream and never fails: invalid input is read as
// mail readers read it, and the codec stops quietly at the end of the input
// or when a stream fails.
#include <istream>
#include <ostream>
#include <string_view>

// RFC 2045 base64; output lines of 73 characters, each ended by CR LF, and a
// final CR LF in every case.
void EncodeBase64(std::istream& input, std::ostream& output, const char* file_name);
// Decodes as Python's email package does: bytes outside the alphabet are
// skipped, a padded group ends the data, a group short of its padding still
// counts, and a body that leaves one character over is copied without its
// line ends (see codec_base64.cpp).
void DecodeBase64(std::istream& input, std::ostream& output);
// As readers that decode on behind a padded group do: each padded group ends
// only itself, and a last character over is dropped.
void DecodeBase64Segments(std::istream& input, std::ostream& output);
// True when DecodeBase64Segments would give other bytes than DecodeBase64 for
// the input (read to its end): it leaves one character over, or two digits
// stand behind the padded group that ends Python's reading. Most bodies read
// alike, and need no second reading.
bool Base64ReadingsDiffer(std::istream& input);

// Quoted-printable for text: LF becomes CR LF, a blank before a line end is
// encoded, soft line breaks keep lines within 76 characters.
void EncodeQuotedPrintable(std::istream& input, std::ostream& output, const char* file_name);
// Decodes as Python's email package does: blanks before a line end stay, and
// an "=" that starts no escape or soft break is data.
void DecodeQuotedPrintable(std::istream& input, std::ostream& output);
// The readings of other mail readers, each checked beside Python's where it
// could differ (see codec_quoted_printable_readers.cpp for whose each is):
// As readers that follow RFC 2045 to the letter do: blanks and TABs before a
// line end are dropped first (so "=" and blanks before a line end is a soft
// break), then the rest decodes as above.
void DecodeQuotedPrintableStripped(std::istream& input, std::ostream& output);
// As above, but a CR that an escape gives is dropped.
void DecodeQuotedPrintableWithoutCr(std::istream& input, std::ostream& output);
// An "=" that starts no escape is dropped, with a hex digit behind it; one
// before a blank, a control blank, a CR or a NUL drops the rest of its line.
void DecodeQuotedPrintableDropping(std::istream& input, std::ostream& output);
// "=" and blanks before any line end (a CR alone too) is a soft break, any
// other "=" that starts no escape is data, a NUL reads as a blank.
void DecodeQuotedPrintableLoose(std::istream& input, std::ostream& output);
// An "=" that starts no escape and no soft break is data with the two bytes
// behind it.
void DecodeQuotedPrintableTriplets(std::istream& input, std::ostream& output);
// True when one of the readings above could give other bytes than
// DecodeQuotedPrintable for the input (read to its end): a blank or TAB
// before a line end or at the end, a NUL, a CR alone, an "=" followed by
// anything but two hex digits or a line end, or "=0D".
bool QuotedPrintableReadingsDiffer(std::istream& input);

// Uuencode with LF line ends; with a file name the data is framed by an empty
// line, "begin 666 <name>" and "end".
void EncodeUuencode(std::istream& input, std::ostream& output, const char* file_name);
// Skips the first non-empty ("begin") line, then decodes until the "`" line.
void DecodeUuencode(std::istream& input, std::ostream& output);
// As readers that look for the block first: skips every line up to the
// first "begin" line (any letter case, a blank or TAB behind it), then
// decodes as above.
void DecodeUuencodeFromBegin(std::istream& input, std::ostream& output);
// As MIME-tools decodes: from the first line that begins with "begin" (in
// lower case, "beginning" too) up to the first that begins with "end", each
// line but those that hold a lower-case letter or whose length (its line end
// included) does not fit its count, which are passed over, and "`" lines,
// which end nothing.
void DecodeUuencodeLenient(std::istream& input, std::ostream& output);

// BinHex 4.0, which MIME-tools decodes under "binhex", "binhex40",
// "mac-binhex40" and "mac-binhex" and finds in texts: the data from the
// first line that begins with ":" (behind the "(This file must be converted
// with BinHex 4.0)" line) to the next ":", its runs expanded. The file's
// data fork, as its length says.
void DecodeBinHex(std::istream& input, std::ostream& output);
// As MIME-tools writes it: everything behind the header, the data fork, its
// CRC and the resource fork.
void DecodeBinHexWhole(std::istream& input, std::ostream& output);
// The line that begins a BinHex block in a text, letter case ignored.
bool IsBinHexCommentLine(std::string_view line);

// yEnc as uudeview decodes it: from behind the first "=ybegin " line, every
// byte less 42 ("=" escapes the next, less 64 more) a line at a time (CR
// LF, LF or a CR alone ends one), to the "=yend " line. A NUL ends a line's
// data; an "=" that ends a line escapes its line end, a LF; a "=ypart " line
// right behind a "=ybegin" line that names a part ("part=") is passed over;
// every other line is data, "=y" lines too.
void DecodeYenc(std::istream& input, std::ostream& output);
// As decoders that take the line ends out first: an "=" in front of a line
// end escapes nothing, a NUL is data, a "=y" line at a line start is a
// control line ("=yend" ends the block, any other is passed over).
void DecodeYencLineEndsFirst(std::istream& input, std::ostream& output);
// As decoders that read the block as one stream: an "=" escapes whatever
// follows it, a CR or LF too, a NUL is data, a "=ye" line ends the block and
// any other "=y" line is passed over.
void DecodeYencStream(std::istream& input, std::ostream& output);
// True when the two readings above could give other bytes than DecodeYenc
// for the input (read to its end): its block holds a NUL, a CR alone, an
// "=" in front of a line end, or a "=y" line uudeview reads as data. Most
// blocks read alike, and need no second reading.
bool YencReadingsDiffer(std::istream& input);
// xxencode as uudeview decodes it: uuencode's lines from the first "begin"
// line (any letter case), each character's six bits its index in
// "+-0-9A-Za-z", to the "+" line or "end"; here from the first line behind
// "begin" that is not empty.
void DecodeXxencode(std::istream& input, std::ostream& output);
// The same from the block's first line of xxencode (its count character and
// the characters the count needs of the alphabet): uudeview passes over the
// lines in front of it (text, blanks, a backquote).
void DecodeXxencodeFromData(std::istream& input, std::ostream& output);
// The same where uudeview tells a "begin" block for xxencode by its lines:
// the first data line (of xxencode, or of uuencode with its characters from
// " " to "`") is one of xxencode, the lines in front of it passed over;
// nothing for any other block (uuencode).
void DecodeXxencodeTold(std::istream& input, std::ostream& output);
// The line that begins a yEnc block in a text.
bool IsYencBeginLine(std::string_view line);
