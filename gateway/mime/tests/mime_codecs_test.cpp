// The transfer-encoding codecs: edges of each encoder and decoder, other
// readers' decodings, round trips, and the choice by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/tests/mime_test_support.h"
#include "gateway/mime/tests/uudeview_text.h"
#include "gateway/mime/tests/yenc_edges.h"

namespace {

std::string Encode(const std::string& encoding, const std::string& data, const char* file_name = nullptr) {
  std::istringstream input(data);
  std::ostringstream output;
  CMimeDecoder::Encode(encoding, input, output, file_name);
  return output.str();
}

std::string Decode(const std::string& encoding, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  CMimeDecoder::Decode(encoding, input, output);
  return output.str();
}

struct CodecCase {
  const char* name;
  std::string input;
  std::string output;
};

TEST(MimeCodecs, Base64EncoderEdges) {
  const CodecCase cases[] = {
      {"three bytes", "abc", "YWJj\r\n"},
      {"two bytes", "ab", "YWI=\r\n"},
      {"one byte", "a", "YQ==\r\n"},
      {"empty", "", "\r\n"},
  };
  for (const CodecCase& c : cases) EXPECT_EQ(Encode("base64", c.input), c.output) << c.name;
  // 55 bytes: a line of 73 characters, then one character and "==".
  const std::string text = Encode("base64", std::string(55, 'x'));
  const size_t first_break = text.find("\r\n");
  EXPECT_EQ(first_break, 73u);
  EXPECT_EQ(text.substr(first_break), "\r\nA==\r\n");
}

// As Python's email package decodes a base64 body (the cross-check runs
// the same inputs through it).
TEST(MimeCodecs, Base64DecoderEdges) {
  const CodecCase cases[] = {
      {"plain", "YWJj", "abc"},
      {"blanks and line ends skipped", " YW\r\nJ\tj\n", "abc"},
      {"= in the first two characters of a group skipped", "Y=W=Jj", "abc"},
      {"a padded group ends the data", " Y=W\r\nJ\t=j==\n", "ab"},
      {"padding spread over a group", "YWI=\r\n=YWJj", "ab"},
      {"one character over: copied without line ends", "YWJj\r\nZ", "YWJjZ"},
      {"two trailing characters", "YWJjZA", "abcd"},
      {"three trailing characters", "YWJjZGU", "abcde"},
      {"nothing valid", "!!**\r\n", ""},
  };
  for (const CodecCase& c : cases) EXPECT_EQ(Decode("base64", c.input), c.output) << c.name;
}

TEST(MimeCodecs, QuotedPrintableEncoderEdges) {
  const CodecCase cases[] = {
      {"equals sign", "a=b", "a=3Db"},
      {"blank before LF", "ab \ncd", "ab=20\r\ncd"},
      {"TAB before LF", "ab\t\n", "ab=09\r\n"},
      {"blank at the end", "ab ", "ab=20"},
      {"inner blanks", "a  b", "a  b"},
      {"CR LF", "a\r\nb", "a=0D\r\nb"},
      {"control and high bytes", std::string("\x00\x7f\xff", 3), "=00=7F=FF"},
      {"80 letters", std::string(80, 'x'), std::string(72, 'x') + "=\r\n" + std::string(8, 'x')},
      {"encoded byte at the end of a line", std::string(71, 'x') + "=", std::string(71, 'x') + "=3D"},
      {"blank at the soft break", std::string(72, 'x') + " y", std::string(72, 'x') + "=\r\n y"},
  };
  for (const CodecCase& c : cases) EXPECT_EQ(Encode("quoted-printable", c.input), c.output) << c.name;

  // However the bytes fall, no output line passes 76 characters.
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += static_cast<char>((i * 7919) % 256);
  std::istringstream lines(Encode("quoted-printable", mixed));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 77u);  // 76 and the CR
}

TEST(MimeCodecs, QuotedPrintableDecoderEdges) {
  const CodecCase cases[] = {
      {"hex digits of either case", "a=3Db=3d", "a=b="},
      {"soft break CR LF", "ab=\r\ncd", "abcd"},
      {"soft break LF", "ab=\ncd", "abcd"},
      {"= CR skips up to the LF", "a=\rxy\nb", "ab"},
      {"blanks before a line end stay", "ab \t\r\ncd ", "ab \t\r\ncd "},
      {"blank between = and the line end", "ab= \r\ncd", "ab= \r\ncd"},
      {"== is one =", "a==b", "a=b"},
      {"no hex digit: = is data", "a=XYb", "a=XYb"},
      {"one hex digit: = is data", "=4z", "=4z"},
      {"line ends copied", "a\r\nb\n", "a\r\nb\n"},
      {"= and a digit at the end", "ab=4", "ab=4"},
      {"= at the end", "ab=", "ab"},
  };
  for (const CodecCase& c : cases) EXPECT_EQ(Decode("quoted-printable", c.input), c.output) << c.name;
}

std::string DecodeWith(CMimeDecoder::decoder_t decoder, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  decoder(input, output);
  return output.str();
}

bool Differs(CMimeDecoder::decoder_t decoder, const std::string& text) {
  std::istringstream input(text);
  return OtherReadersDecodeOtherwise(decoder, input);
}

// Other readers' decodings, checked beside Python's where they differ; the
// outputs are those the readers themselves gave for the bodies.
TEST(MimeCodecs, OtherReadersDecoders) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    CMimeDecoder::decoder_t decoder;
    std::string input;
    std::string output;
  } cases[] = {
      {"qp blanks before line ends dropped", DecodeQuotedPrintableStripped, "a \t\r\nb \nc ", "a\r\nb\nc"},
      {"qp = and blanks: a soft break", DecodeQuotedPrintableStripped, "a= \r\nb=\t\nc", "abc"},
      {"qp escapes as Python reads them", DecodeQuotedPrintableStripped, "=3d==4z=", "==4z"},
      {"qp = and FF: rest of the line goes", DecodeQuotedPrintableDropping, "A=\f\r\nB=\vx\r\nC", "ABC"},
      {"qp == before CR LF: both go", DecodeQuotedPrintableDropping, "A==\r\nB", "AB"},
      {"qp = and one digit go", DecodeQuotedPrintableDropping, "A=4xB=4\r\nC=4", "AxB\r\nC"},
      {"qp = and NUL: rest of the line goes", DecodeQuotedPrintableDropping, "A=\0B\r\nC=d\0D\r\nE"s, "ACE"},
      {"qp = and a blank: rest of the line goes", DecodeQuotedPrintableDropping, "A= xB\r\nC", "AC"},
      {"qp lower-case escapes read", DecodeQuotedPrintableDropping, "A=3dB=3Dc", "A=B=c"},
      {"qp == before CR LF: = and a soft break", DecodeQuotedPrintableLoose, "A==\r\nB", "A=B"},
      {"qp CR alone after = is a line end", DecodeQuotedPrintableLoose, "A=\rB= \rC=\t\rD", "ABCD"},
      {"qp two CRs after = are one line end", DecodeQuotedPrintableLoose, "A=\r\rX=\r\r\nY", "AX\nY"},
      {"qp NUL reads as a blank", DecodeQuotedPrintableLoose, "A=\0B\0=\0\r\nC"s, "A= B C"},
      {"qp = and FF is data", DecodeQuotedPrintableLoose, "A=\f\r\nB= \r\nC", "A=\f\r\nBC"},
      {"qp = and two bytes are data", DecodeQuotedPrintableTriplets, "A=x=\r\nB==3D", "A=x=\r\nB==3D"},
      {"qp = and a CR alone are data", DecodeQuotedPrintableTriplets, "A=\rB=\r\nC", "A=\rBC"},
      {"qp == at the end reads =", DecodeQuotedPrintableTriplets, "AB==", "AB="},
      {"qp = and one byte at the end", DecodeQuotedPrintableTriplets, "AB=x", "AB=x"},
      {"qp decoded CR dropped", DecodeQuotedPrintableWithoutCr, "X5O=0D!P=0d=0A", "X5O!P\n"},
      {"base64 on behind padding", DecodeBase64Segments, "QQ==QUJD\r\nRA==RUZH", "AABCDEFG"},
      {"base64 last character dropped", DecodeBase64Segments, "QUJDR", "ABC"},
      {"uuencode from the first BEGIN line", DecodeUuencodeFromBegin, "Hello\nWorld\nBEGIN 644 e\n#86)C\n`\nEND\n",
       "abc"},
      {"uuencode with no begin line", DecodeUuencodeFromBegin, "#86)C\n", ""},
      // MIME-tools: from "begin..." to "end...", lines with lower-case
      // letters or of a length that does not fit their count passed over,
      // "`" no end.
      {"uuencode from beginning", DecodeUuencodeLenient, "x\nbeginning\n#86)C\nend of it\n#86)C\n", "abc"},
      {"uuencode junk lines passed over", DecodeUuencodeLenient, "begin 644 e\nJUNK\n#86)C\r\n#86)C86)\nend\n", "abc"},
      {"uuencode on behind `", DecodeUuencodeLenient, "begin 644 e\n`\n#86)C\n`\nend\n", "abc"},
      {"uuencode from BEGIN: no begin", DecodeUuencodeLenient, "BEGIN 644 e\n#86)C\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeWith(c.decoder, c.input), c.output) << c.name;
  EXPECT_EQ(OtherReadersDecoders(DecodeQuotedPrintable).size(), 5u);
  EXPECT_EQ(OtherReadersDecoders(DecodeBase64).front(), &DecodeBase64Segments);
  EXPECT_EQ(OtherReadersDecoders(DecodeUuencode).front(), &DecodeUuencodeFromBegin);
}

// BinHex 4.0: the data fork as its length says, or, as MIME-tools writes
// it, everything behind the header; runs expanded, text before the data
// and blanks in it passed over.
TEST(MimeCodecs, BinHex) {
  const std::string file = BinHexFile("e.com", "abc\x90z", "rsrc");
  EXPECT_EQ(DecodeWith(DecodeBinHex, file), "abc\x90z");
  EXPECT_EQ(DecodeWith(DecodeBinHexWhole, file), std::string("abc\x90z\0\0rsrc\0\0", 13));
  EXPECT_EQ(DecodeWith(DecodeBinHex, "Hello\n\n" + file), "abc\x90z");
  // Runs: 0x90 and a count repeat the byte before it.
  const std::string header = std::string("\x01x\0TEXTttxt\0\0\0\0\0\x05\0\0\0\0\0\0", 23);
  EXPECT_EQ(DecodeWith(DecodeBinHex, BinHexText(header + "q\x90\x05")), "qqqqq");
  std::string spaced = BinHexFile("e", "data");
  spaced.insert(spaced.find(':') + 5, " \r\n\t");
  EXPECT_EQ(DecodeWith(DecodeBinHex, spaced), "data");
  for (const std::string& nothing : {std::string(), std::string("no colon\n"), std::string(":!!!:\n")}) {
    EXPECT_EQ(DecodeWith(DecodeBinHex, nothing), "") << nothing;
  }
}

// yEnc and xxencode as uudeview decodes them: every byte back, text in front
// of the block passed over; nothing without the block.
TEST(MimeCodecs, YencAndXxencode) {
  std::string every_byte;
  for (int i = 0; i < 600; ++i) every_byte += static_cast<char>(i * 7);
  for (const CMimeDecoder::decoder_t yenc : {DecodeYenc, DecodeYencLineEndsFirst, DecodeYencStream}) {
    EXPECT_EQ(DecodeWith(yenc, YencText(every_byte)), every_byte);
    EXPECT_EQ(DecodeWith(yenc, "some text\r\n" + YencText("abc") + "after\r\n"), "abc");
  }
  for (const CMimeDecoder::decoder_t xx : {DecodeXxencode, DecodeXxencodeFromData, DecodeXxencodeTold}) {
    EXPECT_EQ(DecodeWith(xx, XxText(every_byte)), every_byte);
    EXPECT_EQ(DecodeWith(xx, "hello\nBEGIN 644 x\n" + XxText("abcd").substr(16)), "abcd");
  }
  for (const std::string& nothing : {std::string(), std::string("=y no block\n"), std::string("begun 644\nhh\n")}) {
    for (const CMimeDecoder::decoder_t decoder : {DecodeYenc, DecodeYencLineEndsFirst, DecodeYencStream, DecodeXxencode,
                                                  DecodeXxencodeFromData, DecodeXxencodeTold}) {
      EXPECT_EQ(DecodeWith(decoder, nothing), "") << nothing;
    }
  }
}

// The three readings of yEnc at the edges where its readers part (the
// table the mail module's tests read too), and the quick pass that tells
// where a second reading is needed.
TEST(MimeCodecs, YencReadingsAtTheEdges) {
  for (const YencEdge& edge : YencEdges()) {
    SCOPED_TRACE(edge.name);
    EXPECT_EQ(DecodeWith(DecodeYenc, "text\r\n" + edge.block), edge.uudeview);
    EXPECT_EQ(DecodeWith(DecodeYencLineEndsFirst, "text\r\n" + edge.block), edge.line_ends_first);
    EXPECT_EQ(DecodeWith(DecodeYencStream, "text\r\n" + edge.block), edge.stream);
    std::istringstream input(edge.block);
    const bool differ = edge.uudeview != edge.line_ends_first || edge.uudeview != edge.stream;
    EXPECT_EQ(OtherReadersDecodeOtherwise(DecodeYenc, input), differ);
  }
}

// xxencode behind "begin" lines that are no data: uudeview passes over
// text, blanks and a backquote in front of the first data line, under
// "x-xxencode" (beside the reading from the first line) and in a text,
// where a first data line of uuencode reads the block as uuencode.
TEST(MimeCodecs, XxencodeBehindLinesThatAreNoData) {
  const std::string data = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
  const std::string lines = XxText(data).substr(sizeof "begin 644 e.com\n" - 1);
  const std::string uu_line = "M" + std::string(60, '#');
  const struct {
    const char* name;
    std::string in_front;
    bool from_first_line_too;  // DecodeXxencode decodes the same
    bool told;                 // DecodeXxencodeTold decodes it
  } cases[] = {
      {"text", "hello world, the file follows\n", false, true},
      {"blanks", "   \n", true, true},
      {"a backquote", "`\n", true, true},
      {"text, blanks and a backquote", "see below\n \t\n`\n", false, true},
      {"a line of uuencode", uu_line + "\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = "begin 644 e.com\n" + c.in_front + lines;
    EXPECT_EQ(DecodeWith(DecodeXxencodeFromData, block), data);
    EXPECT_EQ(DecodeWith(DecodeXxencode, block) == data, c.from_first_line_too);
    EXPECT_EQ(DecodeWith(DecodeXxencodeTold, block), c.told ? data : "");
  }
  EXPECT_EQ(DecodeWith(DecodeXxencodeTold, Encode("x-uue", std::string(90, '\xff'), "e")), "");
  EXPECT_EQ(DecodeWith(DecodeXxencodeTold, "begin 644 e\nhVVVV\n"), "");
  for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(DecodeXxencode)) {
    EXPECT_EQ(DecodeWith(other, "begin 644 e.com\nhello world\n" + lines), data);
  }
}

// The encodings other readers take from a Content-Transfer-Encoding value
// beside the first word, which Python's email package reads.
TEST(MimeCodecs, ReaderEncodingsOfAField) {
  const struct {
    const char* value;
    const char* readings;
  } cases[] = {
      {" base64", ""},
      {" 7bit base64", "base64;"},
      {" 7bit, base64", "base64;"},
      {" x-base64", "base64;"},
      {" nobase64", "base64;"},
      {" 7bit\n base64", "base64;"},
      {" base\n 64", "base64;"},
      {" quoted-\n printable", "quoted-printable;"},
      {" BinHex40", "binhex;"},
      {" mac-binhex", "binhex;"},
      {" x-uu", "x-uue;"},
      {" x-yenc", "x-yenc;"},
      {" yEnc", "x-yenc;"},
      {" X-XXENCODE", "x-xxencode;"},
      {" xxencode", "x-xxencode;"},
      {" x-uuencode", ""},
      {" 7bit", ""},
      // Lenient readers drop every blank, line end and comment of the name,
      // in any letter case; GNU Mailutils reads "B" and "Q".
      {" base 64", "base64;"},
      {" base\t64", "base64;"},
      {" b a s e 6 4", "base64;"},
      {" BASE\r\n 6 4 ", "base64;"},
      {" (x) base(y)64 (z (nested) )", "base64;"},
      {" base(y)64", "base64;"},
      {" quoted - printable", "quoted-printable;"},
      {" Q u o t e d - P r i n t a b l e", "quoted-printable;"},
      {" x - uuencode", "x-uue;"},
      {" bin hex", "binhex;"},
      {" B", "base64;"},
      {" b", "base64;"},
      {" (c) Q", "quoted-printable;"},
      {"\r\n q", "quoted-printable;"},
      {" b 7bit", ""},
      {" 7 bit", ""},
      {" bb", ""},
  };
  for (const auto& c : cases) {
    MimeParameters parameters;
    ParseReaderEncodings(c.value, parameters);
    std::string readings;
    for (const auto& [key, value] : parameters) readings += value + ";";
    EXPECT_EQ(readings, c.readings) << c.value;
    for (const auto& [key, value] : parameters) EXPECT_NE(ReaderDecoder(value), nullptr) << value;
  }
}

// The other decodings are made only where they could differ: wherever the
// quick pass says they read alike, every one gives Python's bytes; the
// bodies that set one apart are seen.
TEST(MimeCodecs, OtherReadingIsNeededOnlyWhereItDiffers) {
  using namespace std::string_literals;
  const struct {
    CMimeDecoder::decoder_t decoder;
    std::string text;
    bool differ;
  } cases[] = {
      {DecodeBase64, "YWJj\r\nZGVm\r\n", false},
      {DecodeBase64, "YWI=\r\n", false},
      {DecodeBase64, "YWI=\r\nZ\r\n", false},  // one digit behind the padding decodes to nothing
      {DecodeBase64, "YWI=\r\nZG\r\n", true},
      {DecodeBase64, "YWJjZ", true},  // one character over: copied as it stands
      {DecodeBase64, "", false},
      {DecodeQuotedPrintable, "a=3Db=3d=\r\nc=\nd=", false},
      {DecodeQuotedPrintable, "a \tb\r\n", false},
      {DecodeQuotedPrintable, "a \r\nb", true},
      {DecodeQuotedPrintable, "a\t\nb", true},
      {DecodeQuotedPrintable, "a= ", true},
      {DecodeQuotedPrintable, "a \r", true},
      {DecodeQuotedPrintable, "a=\rb", true},
      {DecodeQuotedPrintable, "a\0b"s, true},
      {DecodeQuotedPrintable, "a==\r\n", true},
      {DecodeQuotedPrintable, "a=4\r\n", true},
      {DecodeQuotedPrintable, "a=\f\r\n", true},
      {DecodeQuotedPrintable, "a=0Db", true},
      {DecodeQuotedPrintable, "a=b&c=d", true},  // an unencoded "=" in a link
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Differs(c.decoder, c.text), c.differ) << c.text;
    if (!c.differ) continue;
    const auto others = OtherReadersDecoders(c.decoder);
    EXPECT_TRUE(std::any_of(others.begin(), others.end(), [&](CMimeDecoder::decoder_t other) {
      return DecodeWith(other, c.text) != DecodeWith(c.decoder, c.text);
    })) << c.text;
  }

  // Random bodies of the bytes that matter to any reading.
  const std::string alphabet = "QUJDRA==  \t\r\n\r\n=3d4z+/0D\f\v"s + '\0' + "\nbegin BEGIN`#8";
  std::mt19937 random(58);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    for (const CMimeDecoder::decoder_t decoder : {&DecodeBase64, &DecodeQuotedPrintable, &DecodeUuencode}) {
      if (Differs(decoder, text)) continue;
      for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(decoder)) {
        EXPECT_EQ(DecodeWith(decoder, text), DecodeWith(other, text)) << text;
      }
    }
  }
}

TEST(MimeCodecs, UuencodeShapes) {
  EXPECT_EQ(Encode("x-uue", "abc", "f.txt"), "\nbegin 666 f.txt\n#86)C\n`\nend\n");
  EXPECT_EQ(Encode("x-uue", std::string(3, '\0')), "#````\n`\n");
  // A multiple of 45 bytes (or nothing) ends with a single "`" line before "end".
  EXPECT_EQ(Encode("x-uue", "", "e"), "\nbegin 666 e\n`\nend\n");
  const std::string full = Encode("x-uue", std::string(45, 'x'), "f");
  EXPECT_TRUE(full.ends_with(">'AX\n`\nend\n")) << full;
  // The unused places of a last short group repeat the bytes of the read before.
  const std::string text = Encode("x-uue", std::string(45, '\xff') + "a");
  EXPECT_EQ(text.substr(text.find('\n') + 1), "!8?__\n`\n");  // "a", then 0xff 0xff from the first read
}

TEST(MimeCodecs, UudecodeEdges) {
  const CodecCase cases[] = {
      {"with begin and end", "\nbegin 666 f\n#86)C\n`\nend\n", "abc"},
      {"CR LF lines", "begin 644 f\r\n#86)C\r\n`\r\nend\r\n", "abc"},
      {"first line skipped unchecked", "garbage\n#86)C\n", "abc"},
      {"text lines skipped", "begin 644 f\n\n end\nhello\n#86)C\n", "abc"},
      {"stops at the grave accent", "begin 644 f\n#86)C\n`\n#86)C\n", "abc"},
      {"short line reads zeros", "begin 644 f\n#86)\n", "ab@"},
      {"long line ends decoding", "begin 644 f\n#86)C\n" + std::string(100, 'M') + "\n#86)C\n", "abc"},
      {"last line without LF", "begin 644 f\n#86)C", "abc"},
      {"blank count", "begin 644 f\n 86)C\n", ""},
  };
  for (const CodecCase& c : cases) EXPECT_EQ(Decode("x-uue", c.input), c.output) << c.name;
}

TEST(MimeCodecs, RoundTripsThroughOwnCodecs) {
  std::string data;
  for (int i = 0; i < 4096; ++i) data += static_cast<char>((i * 131 + i / 7) % 256);
  for (const char* encoding : {"base64", "x-uue"}) {
    EXPECT_EQ(Decode(encoding, Encode(encoding, data, "name.bin")), data) << encoding;
  }
  // Quoted-printable is a text encoding: LF comes back as CR LF.
  std::string crlf;
  for (const char c : data) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(Decode("quoted-printable", Encode("quoted-printable", data)), crlf);
}

TEST(MimeCodecs, ChoiceByName) {
  struct Case {
    const char* name;
    std::string encoded_abc;  // empty: no codec
  };
  const Case cases[] = {
      {"base64", "YWJj\r\n"},
      {"BASE64x", "YWJj\r\n"},
      {"Quoted-Printable", "abc"},
      {"X-UUE", "#86)C\n`\n"},
      {"x-uuencode", "#86)C\n`\n"},
      {"uuencode", ""},
      {"7bit", ""},
      {"8bit", ""},
      {"binary", ""},
      {"base6", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    if (c.encoded_abc.empty()) {
      EXPECT_THROW(Encode(c.name, "abc"), CMimeDecoder::mime_error_t) << c.name;
      try {
        Decode(c.name, "abc");
        ADD_FAILURE() << c.name;
      } catch (CMimeDecoder::mime_error_t error) {
        EXPECT_EQ(static_cast<int>(error), 0) << c.name;
      }
    } else {
      EXPECT_EQ(Encode(c.name, "abc"), c.encoded_abc) << c.name;
    }
  }
  CMimeDecoder::encoder_t encoder = nullptr;
  CMimeDecoder::decoder_t decoder = nullptr;
  EXPECT_TRUE(CMimeDecoder::FindByKey('q', encoder, decoder));
  EXPECT_EQ(decoder, &DecodeQuotedPrintable);
  EXPECT_FALSE(CMimeDecoder::FindByKey('x', encoder, decoder));
  EXPECT_TRUE(CMimeDecoder::FindByName("base64", encoder, decoder));
  EXPECT_EQ(encoder, &EncodeBase64);
  EXPECT_FALSE(CMimeDecoder::FindByName("7bit", encoder, decoder));
}

TEST(MimeCodecs, FailedStreamsDoNothing) {
  std::istringstream input("abc");
  std::ostringstream output;
  output.setstate(std::ios::failbit);
  for (const char* encoding : {"quoted-printable", "x-uue"}) {
    CMimeDecoder::Encode(encoding, input, output, "f");
    CMimeDecoder::Decode(encoding, input, output);
  }
  output.clear();
  EXPECT_EQ(output.str(), "");
  EXPECT_EQ(input.tellg(), 0);
}

}  // namespace
