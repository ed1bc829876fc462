// Messages attached as files, through the bundled mail-format module, as
// mshow, reformime, ripmime and munpack read them: part headers read on past
// a line that is no field, delimiters that match only without letter case,
// quoted-printable as each of them decodes it, uuencode from "BEGIN".
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "bases/modules/readings.h"
#include "bases/tests/capturing_engine.h"
#include "bases/tests/mime_base64.h"
#include "gateway/mime/tests/binhex_text.h"
#include "gateway/mime/tests/lenient_header_rows.h"
#include "gateway/mime/tests/reading_shapes.h"
#include "gateway/mime/tests/uudeview_text.h"
#include "gateway/mime/tests/yenc_edges.h"

namespace bundled {
namespace {

const std::string kFrom = "From: a@example.org\r\nSubject: attached\r\nMIME-Version: 1.0\r\n";
const std::string kTextPart = "Content-Type: text/plain\r\n\r\nhello\r\n";
const std::string kOctet = "Content-Type: application/octet-stream; name=\"e.com\"\r\n";
const std::string kBase64 = "Content-Transfer-Encoding: base64\r\n";
const std::string kQuoted = "Content-Transfer-Encoding: quoted-printable\r\n";
// EICAR cut before its "R": no hex digit stands behind the cut.
const std::string kHalf = kEicar.substr(0, 32), kRest = kEicar.substr(32);

// A message of the parts (each with its header, ending in a line end) under
// the boundary, the delimiter line before each given in `delimiters` where
// it is not "--" and the boundary.
std::string Message(const std::string& boundary, const std::vector<std::string>& parts,
                    const std::vector<std::string>& delimiters = {}) {
  std::string out = kFrom + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i < delimiters.size() ? delimiters[i] : "--" + boundary) + "\r\n" + parts[i];
  return out + "--" + boundary + "--\r\n";
}

std::string Forwarded(const std::string& message) { return "Content-Type: message/rfc822\r\n\r\n" + message; }

// The text with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Text lines of `size` bytes in all.
std::string Filler(size_t size) {
  std::string out;
  while (out.size() < size) out += out.size() % 64 == 62 ? "\r\n" : "x";
  return out.substr(0, size);
}

// Header fields of about `size` bytes in all.
std::string Fields(size_t size) {
  std::string out;
  while (out.size() < size) out += "X-Note-" + std::to_string(out.size()) + ": some words of a note\r\n";
  return out;
}

class MailReadersTest : public BundledBasesTest {
 protected:
  struct Case {
    const char* label;
    std::string file;
    uint32_t status;
  };

  void ExpectStatuses(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      WriteFile("attached.eml", c.file);
      uint32_t status = 0;
      Scan("attached.eml", &status);
      EXPECT_EQ(status, c.status) << c.label;
    }
  }
};

// mshow and reformime read a part header on past a line that is no field to
// the empty line, ripmime past delimiter lines too: the body behind the
// empty line is checked as well, with the fields among the lines read on
// (content fields too), behind a delimiter line to the part's end. Where
// that body is a multipart's or a forwarded message's, which readers take
// apart, and they may decode it first or take it for another type, or
// where the header cut is a forwarded message's, no reading is made: not
// completely checked. In a part, in the attached message's own header, in
// a forwarded message in it.
TEST_F(MailReadersTest, PartHeadersReadOnPastALineThatIsNoField) {
  const std::string eicar = MimeBase64(kEicar), harmless = MimeBase64("harmless\n");
  const std::string cut_by_text = kOctet + "xx\r\n" + kBase64 + "\r\n" + eicar;
  ExpectStatuses({
      {"a content field behind a text line", Message("b", {kTextPart, cut_by_text}), kDetected},
      {"... behind dashes", Message("b", {kOctet + "-----\r\n" + kBase64 + "\r\n" + eicar}), kDetected},
      {"... behind markup", Message("b", {kOctet + "<html>\r\n" + kBase64 + "\r\n" + eicar}), kDetected},
      {"... in another letter case", Message("b", {kOctet + "xx\r\nCONTENT-transfer-ENCODING: base64\r\n\r\n" + eicar}),
       kDetected},
      {"no field behind the text line", Message("b", {kTextPart, kOctet + kBase64 + "xx\r\n\r\n" + eicar}), kDetected},
      {"another field behind the text line", Message("b", {kOctet + kBase64 + "xx\r\nX-Note: 1\r\n\r\n" + eicar}),
       kDetected},
      {"read on past a delimiter",
       Message("b", {kOctet + "xx\r\n" + kBase64, "Content-Type: text/plain\r\n\r\n" + eicar}), kDetected},
      {"a header ended by its delimiter", Message("b", {kOctet + kBase64, "\r\n" + eicar}), kDetected},
      {"read on into a multipart's header",
       Message("b", {kOctet + "xx\r\n" + kBase64,
                     "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n" + kTextPart + "--i--\r\n"}),
       kNotChecked},
      {"a forwarded message's part header cut",
       Message("b", {"Content-Type: message/rfc822\r\nxx\r\n\r\nSubject: inner\r\n\r\nhello\r\n"}), kNotChecked},
      {"the attached message's own header", kFrom + cut_by_text, kDetected},
      {"... no field behind its text line", kFrom + kOctet + kBase64 + "xx\r\n\r\n" + eicar, kDetected},
      {"a multipart's header read on past its first delimiter",
       kFrom + "Content-Type: multipart/mixed; boundary=b\r\nxx\r\n--b\r\n" + kOctet + kBase64 + "\r\n" + harmless +
           "--b--\r\n",
       0},
      {"... into a multipart's header",
       kFrom + "Content-Type: multipart/mixed; boundary=b\r\nxx\r\n--b\r\n" +
           "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n" + kTextPart + "--i--\r\n--b--\r\n",
       0},
      {"... with an encoding read on",
       kFrom + "Content-Type: multipart/mixed; boundary=b\r\nxx\r\n" + kBase64 + "--b\r\n" +
           "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n" + kTextPart + "--i--\r\n--b--\r\n",
       kNotChecked},
      {"in a message forwarded in the attached one", Message("o", {kTextPart, Forwarded(Message("b", {cut_by_text}))}),
       kDetected},
      // What mail programs write: markup right below the header, a part
      // with no header, delimiters one after the other.
      {"markup below the header, empty lines in it",
       Message("b", {"Content-Type: text/html\r\n<html>\r\n<p>a</p>\r\n\r\n<p>b</p>\r\n</html>\r\n"}), 0},
      {"a part without header", Message("b", {"hello\r\n\r\nworld\r\n"}), 0},
      {"an empty part before a delimiter", Message("b", {"", kTextPart}), 0},
      {"a header and its empty line before a delimiter", Message("b", {kOctet + kBase64 + "\r\n", kTextPart}), 0},
      // Readers read on however long it is; past what a header may cost
      // (1 MB of fields) no reading is made, never clean.
      {"80 KB of fields read on", Message("b", {kOctet + "xx\r\n" + Fields(80 * 1024) + kBase64 + "\r\n" + eicar}),
       kDetected},
      {"fields read on past the bound",
       Message("b", {kOctet + "xx\r\n" + Fields(1100 * 1024) + kBase64 + "\r\n" + harmless}), kNotChecked},
      {"lines that are no fields read on cost nothing",
       Message("b", {kOctet + "xx\r\n" + Filler(1100 * 1024) + "\r\n" + kBase64 + "\r\n" + eicar}), kDetected},
  });
}

// Readers that strip bytes glued in front of a field name (a byte order
// mark: MIME-tools, ripmime; ^A: Jakarta Mail; NUL: reformime, Ruby's mail
// gem) or find a field name and colon anywhere in a header (ripmime: in an
// X- field's value, a file name, a continuation, a line cut short) read the
// part with the content fields found so, where they read it otherwise: a
// decoded encoding, a multipart whose 7bit part they write. A multipart's
// own header read so is another structure; fields that change nothing (a
// DKIM list of names, the own encoding again) make no reading.
TEST_F(MailReadersTest, ContentFieldsFoundInsideHeaderLines) {
  const std::string inner = "Content-Type: multipart/mixed; boundary=IN\r\n";
  const auto split = [](const std::string& text) {
    return "--IN\r\nContent-Type: application/octet-stream\r\n\r\n" + text + "\r\n--IN--\r\n";
  };
  const struct {
    const char* label;
    std::string header;  // the part's, up to its empty line
    std::string eicar, harmless;
  } rows[] = {
      {"a byte order mark glued", "\xef\xbb\xbf" + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"^A glued", "\x01" + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"NUL glued", std::string(1, '\0') + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"0xFF glued", "\xff" + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"NBSP glued", "\xc2\xa0" + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"a letter glued", kOctet + "X" + kBase64, MimeBase64(kEicar), MimeBase64("harmless\n")},
      {"in an X- field's value", "Content-Type: text/plain\r\nX-Note: see " + inner, split(kEicar), split("hello")},
      {"in a continuation", "Content-Type: text/plain;\r\n x=\"a\" " + inner, split(kEicar), split("hello")},
      {"in a line cut short", "Content-Type: text/plain\r\nX Note " + inner, split(kEicar), split("hello")},
      {"in a file name", "Content-Type: text/plain; name=\"" + inner.substr(0, inner.size() - 2) + "\"\r\n",
       split(kEicar), split("hello")},
  };
  std::vector<Case> cases;
  for (const auto& row : rows) {
    cases.push_back({row.label, Message("b", {kTextPart, row.header + "\r\n" + row.eicar}), kDetected});
    cases.push_back({row.label, Message("b", {kTextPart, row.header + "\r\n" + row.harmless}), 0});
  }
  cases.push_back(
      {"the attached message's own header", kFrom + "X-Note: see " + inner + "\r\n" + split(kEicar), kDetected});
  cases.push_back(
      {"... behind a byte order mark", kFrom + "\xef\xbb\xbf" + kBase64 + "\r\n" + MimeBase64(kEicar), kDetected});
  cases.push_back({"a forwarded message's part",
                   Message("o", {kTextPart, Forwarded(Message("b", {"\x01" + kBase64 + "\r\n" + MimeBase64(kEicar)}))}),
                   kDetected});
  cases.push_back({"a multipart's header",
                   kFrom + "Content-Type: multipart/mixed; boundary=b\r\nX-Note: " + inner + "\r\n--b\r\n" + kTextPart +
                       "--b--\r\n",
                   kNotChecked});
  cases.push_back({"a DKIM list of names",
                   Message("b", {"Content-Type: text/plain\r\nDKIM-Signature: v=1; "
                                 "h=from:content-type:content-transfer-encoding:subject;\r\n\r\nhello\r\n"}),
                   0});
  cases.push_back({"the own encoding again",
                   Message("b", {kBase64 + "X-Orig: " + kBase64 + "\r\n" + MimeBase64("harmless\n")}), 0});
  cases.push_back({"a subject that quotes a type",
                   kFrom + "Subject: Re: Content-Type: text/html; charset=utf-8\r\n\r\nhello\r\n", 0});
  ExpectStatuses(cases);
}

// reformime and ripmime match delimiter lines without letter case (and the
// innermost multipart first): the parts they read where a line is a
// delimiter only so (and no delimiter of an inner multipart as it stands)
// are checked beside the message's own. One that closes an outer multipart
// but matches an inner one still open so is another structure.
TEST_F(MailReadersTest, DelimitersThatMatchOnlyWithoutLetterCase) {
  const std::string eicar_part = kOctet + kBase64 + "\r\n" + MimeBase64(kEicar);
  const auto inner = [&](const std::string& boundary, const std::string& after) {
    return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" + kTextPart +
           after;
  };
  ExpectStatuses({
      {"every delimiter in another case",
       Replaced(Message("BND", {kTextPart, eicar_part}, {"--bnd", "--bnd"}), "--BND--", "--bnd--"), kDetected},
      {"one delimiter in another case", Message("BND", {kTextPart, eicar_part}, {"--BND", "--Bnd"}), kDetected},
      {"in the text before the first part",
       Replaced(Message("BND", {kTextPart}), "\r\n\r\n--BND", "\r\n\r\n--bnd\r\n" + eicar_part + "--BND"), kDetected},
      {"an inner delimiter in another case",
       Message("o", {Forwarded(Message("in", {kTextPart, eicar_part}, {"--in", "--IN"}))}), kDetected},
      {"a harmless part behind it", Message("BND", {kTextPart, kTextPart}, {"--BND", "--Bnd"}), 0},
      {"an outer delimiter that an open inner multipart matches so", Message("AB", {inner("ab", "")}), kNotChecked},
      {"... the inner multipart closed first", Message("AB", {inner("ab", "--ab--\r\n")}), 0},
      {"an inner delimiter that matches the outer one so", Message("ab", {inner("AB", "--AB--\r\n")}), 0},
      {"delimiters as named", Message("BnD", {kTextPart, kTextPart}), 0},
      {"a boundary without letters", Message("--=_1", {kTextPart, kTextPart}), 0},
  });
}

// Past READING_BOUND_PIECES parts as those readers read them the message is
// not completely checked; a part the same as the one before it is read
// once and costs none of the bound, so a text that repeats one part more
// often than that is read to its end.
TEST_F(MailReadersTest, APartRepeatedBehindLenientDelimitersIsReadOnce) {
  const std::string eicar_part = kOctet + kBase64 + "\r\n" + MimeBase64(kEicar);
  std::string repeated, distinct;
  for (int i = 0; i < 1100; ++i) {
    repeated += "--bnd\r\n" + kTextPart;
    distinct += "--bnd\r\nContent-Type: text/plain\r\n\r\nnote " + std::to_string(i) + "\r\n";
  }
  ExpectStatuses({
      {"the same part", Message("BND", {kTextPart + repeated}), 0},
      {"the same part, then EICAR", Message("BND", {kTextPart + repeated + "--bnd\r\n" + eicar_part}), kDetected},
      {"parts that differ", Message("BND", {kTextPart + distinct}), kNotChecked},
  });
}

// Quoted-printable that readers decode otherwise than Python's email
// package is checked as each decodes it, the other readers' readings before
// Python's: the engine ends at the first reading it does not find clean,
// and a reading that changes the sample must not hide one that decodes it.
// Where ripmime takes a CR alone behind "=" for a line end, the readers
// part on what a line is: malformed.
TEST_F(MailReadersTest, QuotedPrintableAsEachReaderDecodesIt) {
  const auto quoted = [](const std::string& body) {
    return Message("b", {kTextPart, kOctet + kQuoted + "\r\n" + body + "\r\n"});
  };
  constexpr size_t kBlock = 32768;  // the module's read block, from the body's start
  ExpectStatuses({
      {"= and a form feed (reformime)", quoted(kHalf + "=\f\r\n" + kRest), kDetected},
      {"== before a line end (reformime)", quoted(kHalf + "==\r\n" + kRest), kDetected},
      {"= and one hex digit (reformime)", quoted(kHalf + "=4" + kRest), kDetected},
      {"= and a NUL (reformime)", quoted(kHalf + std::string("=\0junk\r\n", 8) + kRest), kDetected},
      {"an escaped CR (munpack)", quoted(kHalf + "=0D" + kRest), kDetected},
      {"= and blanks before a line end", quoted(kHalf + "=  \r\n" + kRest), kDetected},
      {"= before a CR alone", quoted(kHalf + "=\r" + kRest), kNotChecked},
      {"= and a blank before a CR alone", quoted(kHalf + "= \r" + kRest), kNotChecked},
      {"= and a TAB before a CR alone", quoted(kHalf + "=\t\r" + kRest), kNotChecked},
      {"= before a CR alone, across two read blocks", quoted(Filler(kBlock - 1) + "=\rtail"), kNotChecked},
      // What senders write: lower-case escapes, blanks after a soft break,
      // "=" in a link.
      {"sloppy quoted-printable", quoted("See https://example.org/?a=b&c=d and caf=c3=a9 =\r\nsoft = \r\nbreak =0D=0A"),
       0},
  });
}

// Each reading is the one the reader itself gives for the body (these were
// taken from reformime, ripmime, mshow and munpack).
TEST_F(MailReadersTest, EachQuotedPrintableReadingIsTheReaders) {
  using namespace std::string_literals;
  CapturingEngine* capture = UseCapturingEngine(engine);
  const struct {
    const char* reader;
    std::string body, reading;
  } cases[] = {
      {"reformime", "A=\f\r\nB=\vx\r\nC", "ABC"},
      {"reformime", "A==\r\nB", "AB"},
      {"reformime", "A=4xB=4\r\nC=4", "AxB\r\nC"},
      {"reformime", "A=\0B\r\nC=d\0D\r\nE"s, "ACE"},
      {"reformime", "A= xB\r\nC", "AC"},
      {"ripmime", "A==\r\nB", "A=B"},
      {"ripmime", "A=\0B\0=\0\r\nC"s, "A= B C"},
      {"ripmime", "A=\f\r\nB= \r\nC", "A=\f\r\nBC"},
      {"mshow", "A=x=\r\nB==3D", "A=x=\r\nB==3D"},
      {"mshow", "AB==", "AB="},
      {"mshow", "AB=x", "AB=x"},
      {"munpack", "X5O=0D!P=0d=0A", "X5O!P\n"},
      {"blanks before line ends dropped", "a \t\r\nb \nc ", "a\r\nb\nc"},
      {"blanks before line ends dropped", "a= \r\nb=\t\nc", "abc"},
  };
  for (const auto& c : cases) {
    WriteFile("attached.eml", kFrom + kOctet + kQuoted + "\r\n" + c.body);
    capture->entries.clear();
    uint32_t status = 1;
    Scan("attached.eml", &status);
    EXPECT_EQ(status, 0u) << c.reader << ": " << c.reading;
    bool found = false;
    for (const auto& [name, content] : capture->entries) found |= content == c.reading;
    EXPECT_TRUE(found) << c.reader << ": " << c.reading;
  }
}

// ripmime starts uuencoded data at "begin" in any letter case and ends it
// at "end" so; Python's email package wants "begin" as it stands in an
// x-uuencode part.
TEST_F(MailReadersTest, UuencodeFromABeginLineInAnyLetterCase) {
  const std::string data =
      "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
      "75$E625)54RU415-4+49)3$4A)$@K2\"H`\r\n`\r\n";
  const auto text = [](const std::string& body) {
    return Message("b", {kTextPart, "Content-Type: text/plain\r\n\r\n" + body});
  };
  ExpectStatuses({
      {"BEGIN in a text", text("hello\r\nBEGIN 644 e.com\r\n" + data + "end\r\n"), kDetected},
      {"Begin in a text", text("Begin 644 e.com\r\n" + data + "End\r\n"), kDetected},
      {"a block ended by END, then one from BEGIN",
       text("begin 644 a.txt\r\n#86)C\r\n`\r\nEND\r\nBEGIN 644 e.com\r\n" + data + "end\r\n"), kDetected},
      {"BEGIN in an x-uuencode part behind text",
       Message("b", {kOctet + "Content-Transfer-Encoding: x-uuencode\r\n\r\nhello\r\n`\r\nBEGIN 644 e.com\r\n" + data +
                     "end\r\n"}),
       kDetected},
      {"BEGIN in a forwarded message", Message("o", {Forwarded(text("BEGIN 644 e.com\r\n" + data + "end\r\n"))}),
       kDetected},
      {"words that only begin so", text("Begin at nine.\r\nBEGIN 2027 plans\r\nEnd.\r\n"), 0},
      // A text file of its own (a text part decoded out of quoted-printable
      // reaches the module so): ripmime and PHP's mailparse hunt to its end.
      {"a block behind 35 KB of a text file", Filler(35000) + "\r\nbegin 644 e.com\r\n" + data + "end\r\n", kDetected},
      {"BinHex behind 35 KB of a text file", Filler(35000) + "\r\n" + BinHexFile("e.com", kEicar), kDetected},
      {"yEnc behind 35 KB of a text file", Filler(35000) + "\r\n" + YencText(kEicar), kDetected},
      {"a text file whose lines only begin so", Filler(35000) + "\r\nBEGIN 2027 plans\r\nEnd.\r\n", 0},
  });
}

// A text file of hundreds of small blocks of one kind (yEnc, BinHex,
// uuencode, fields written out with no empty line behind them) hands each
// block over once, to where the next of its kind begins: the entries grow
// with the text, not with its square, and the last block is still decoded
// and found. Messages nested behind the starts of texts are left out: the
// module looks for a message behind the start of every file it is given,
// also inside such a reading, since nothing but an entry's name (which mail
// can give too) would tell it it is inside one; the daemon bounds them by
// its own count.
TEST_F(MailReadersTest, TextsOfManyBlocksAreReadInTheirLength) {
  CapturingEngine* capture = UseCapturingEngine(engine);
  for (const auto& c : reading_shapes::ShapeCases(300)) {
    if (c.what == "messages nested behind the starts of texts") continue;
    for (const bool infected : {true, false}) {
      SCOPED_TRACE(c.what + (infected ? "" : ", clean"));
      const std::string text = c.text(infected ? kEicar : "harmless");
      WriteFile("notes.txt", text);
      capture->entries.clear();
      engine->done.clear();
      uint32_t status = 0;
      Scan("notes.txt", &status);
      EXPECT_EQ(status, infected ? kDetected : 0u);
      size_t bytes = 0;
      for (const auto& [name, content] : capture->entries) bytes += content.size();
      EXPECT_LE(bytes, 8 * text.size());
      EXPECT_LE(engine->done.size(), 1200u);
    }
  }
  // Past the bound of blocks a text hands over, the rest is not read: not
  // completely checked, whatever the blocks read held.
  for (const auto& shape : reading_shapes::Shapes()) {
    if (std::string(shape.label).starts_with("Content-Type")) continue;  // no blocks: nothing to bound
    SCOPED_TRACE(std::string(shape.label) + " past the bound");
    WriteFile("notes.txt", reading_shapes::ShapeText(shape, READING_BOUND_READINGS, "harmless"));
    uint32_t status = 0;
    Scan("notes.txt", &status);
    EXPECT_EQ(status, kNotChecked);
  }
  // A block repeated is read and counted once: past the bound, the last
  // block is still found.
  std::string repeated;
  for (size_t n = 0; n <= READING_BOUND_READINGS; ++n) repeated += "=ybegin line=128 size=3 name=a.bin\r\nabc\r\n";
  WriteFile("notes.txt", repeated + YencText(kEicar));
  uint32_t status = 0;
  Scan("notes.txt", &status);
  EXPECT_EQ(status, kDetected);
}

// The same as the module sees a message attached inside a message attached
// as a file, inside a ZIP.
TEST_F(MailReadersTest, ReadingsOfAMessageInsideAZip) {
  const std::string cut = Message("b", {kTextPart, kOctet + "xx\r\n" + kBase64 + "\r\n" + MimeBase64(kEicar)});
  const std::string eicar_part = kOctet + kBase64 + "\r\n" + MimeBase64(kEicar);
  const std::string case_only = Message("b", {Forwarded(Message("in", {kTextPart, eicar_part}, {"--in", "--IN"}))});
  const std::string quoted = Message("b", {kOctet + kQuoted + "\r\n" + kHalf + "=4" + kRest + "\r\n"});
  const struct {
    const char* label;
    std::string message;
    uint32_t status;
  } cases[] = {
      {"a header read on", cut, kDetected},
      {"an inner delimiter in another case", case_only, kDetected},
      {"quoted-printable as reformime reads it", Message("o", {Forwarded(quoted)}), kDetected},
      {"an encoding behind a byte order mark",
       Message("b", {kTextPart, "\xef\xbb\xbf" + kBase64 + "\r\n" + MimeBase64(kEicar)}), kDetected},
      {"a multipart in an X- field's value",
       Message("b", {"Content-Type: text/plain\r\nX-Note: Content-Type: multipart/mixed; boundary=IN\r\n\r\n"
                     "--IN\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     kEicar + "\r\n--IN--\r\n"}),
       kDetected},
      {"... harmless",
       Message("b", {"Content-Type: text/plain\r\nX-Note: Content-Type: multipart/mixed; boundary=IN\r\n\r\n"
                     "--IN\r\nContent-Transfer-Encoding: 7bit\r\n\r\nhello\r\n--IN--\r\n"}),
       0},
  };
  for (const auto& c : cases) {
    WriteFile("m.eml", Message("o", {kTextPart, Forwarded(c.message)}));
    Run("rm -f z.zip && " VESTRA_ZIP " -q z.zip m.eml");
    uint32_t status = 0;
    Scan("z.zip", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
  }
}

// Each reader's idea of the encoding field, and the encodings MIME-tools
// decodes that Python's email package shows as they stand: ripmime decodes
// base64 wherever the field names it, reformime unfolds the field without
// its blank, MIME-tools decodes BinHex and "x-uu", and skips uuencoded lines
// that do not fit their count. In an attached message and in a message
// forwarded in it.
TEST_F(MailReadersTest, PartsAreCheckedUnderEveryReadersEncoding) {
  const std::string eicar = MimeBase64(kEicar);
  const std::string uu =
      "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
      "75$E625)54RU415-4+49)3$4A)$@K2\"H`\r\n";
  const auto encoded = [](const std::string& field, const std::string& body) {
    return kOctet + "Content-Transfer-Encoding:" + field + "\r\n\r\n" + body;
  };
  std::string binhex = BinHexFile("e.com", kEicar);
  for (size_t at = 0; (at = binhex.find('\n', at)) != std::string::npos; at += 2) binhex.insert(at, "\r");
  const std::string kTextBase64 = "Content-Type: text/plain\r\n" + kBase64 + "\r\n";
  // xxencoded EICAR behind lines in front of its data.
  const auto xx_behind = [](const std::string& in_front) {
    std::string lines;
    for (const char c : XxText(kEicar).substr(sizeof "begin 644 e.com\n" - 1))
      lines += c == '\n' ? "\r\n" : std::string(1, c);
    return "begin 644 e.com\r\n" + in_front + lines;
  };
  // A yEnc block of the lines given; EICAR's bytes need no escape, so its
  // encoding cuts anywhere.
  const std::string y_eicar = YencLetters(kEicar);
  const auto yenc_lines = [](std::initializer_list<std::string> lines) {
    std::string block = "=ybegin line=128 size=68 name=e.com\r\n";
    for (const std::string& line : lines) block += line + "\r\n";
    return block + "=yend size=68\r\n";
  };
  const struct {
    const char* label;
    std::string part;
  } parts[] = {
      {"7bit base64", encoded(" 7bit base64", eicar)},
      {"x-base64", encoded(" x-base64", eicar)},
      {"a folded 7bit and base64", encoded(" 7bit\r\n base64", eicar)},
      {"base and 64 folded", encoded(" base\r\n 64", eicar)},
      {"quoted- and printable folded", encoded(" quoted-\r\n printable", kHalf + "=\r\n" + kRest + "\r\n")},
      // Lenient readers drop every blank, line end and comment of the name;
      // GNU Mailutils takes "B" and "Q" for base64 and quoted-printable.
      {"base 64", encoded(" base 64", eicar)},
      {"base, a tab, 64", encoded(" base\t64", eicar)},
      {"b a s e 6 4", encoded(" b a s e 6 4", eicar)},
      {"base64 inside comments", encoded(" (x) base(y)64 (z)", eicar)},
      {"quoted - printable", encoded(" quoted - printable", kHalf + "=\r\n" + kRest + "\r\n")},
      {"B", encoded(" B", eicar)},
      {"b", encoded(" b", eicar)},
      {"Q", encoded(" Q", kHalf + "=\r\n" + kRest + "\r\n")},
      {"q folded", encoded("\r\n q", kHalf + "=\r\n" + kRest + "\r\n")},
      {"binhex40", encoded(" binhex40", binhex)},
      {"mac-binhex", encoded(" mac-binhex", binhex)},
      {"x-uu", encoded(" x-uu", "begin 644 e.com\r\n" + uu + "`\r\nend\r\n")},
      {"uuencode behind a junk line", encoded(" x-uuencode", "begin 644 e.com\r\nJUNK\r\n" + uu + "`\r\nend\r\n")},
      {"uuencode behind a ` line", encoded(" x-uuencode", "begin 644 e.com\r\n`\r\n" + uu + "`\r\nend\r\n")},
      // Found in a text, as MIME-tools hunts for them.
      {"uuencode from beginning in a text",
       kTextPart + "beginning\r\n" + uu + "end\r\nbegin 644 x.txt\r\n`\r\nend\r\n"},
      {"uuencode in a text behind a junk line", kTextPart + "begin 644 e.com\r\nJUNK\r\n" + uu + "`\r\nend\r\n"},
      {"BinHex in a text", kTextPart + "see below\r\n" + binhex},
      // uudeview's yEnc and xxencode, under the field and in a text (a
      // "begin" block whose lines are xxencode's).
      {"x-yenc", encoded(" x-yenc", YencText(kEicar))},
      {"x-xxencode", encoded(" X-XXEncode", XxText(kEicar))},
      {"yEnc in a text", kTextPart + "see below\r\n" + YencText(kEicar)},
      {"xxencode in a text", kTextPart + "see below\r\n" + XxText(kEicar)},
      {"xxencode in a text behind a uuencoded block",
       kTextPart + "begin 644 x.txt\r\n#86)C\r\n`\r\nend\r\n" + XxText(kEicar)},
      // uudeview passes over lines behind "begin" in front of the data.
      {"x-xxencode behind a text line", encoded(" x-xxencode", xx_behind("hello, the file follows\r\n"))},
      {"xxencode in a text behind a text line", kTextPart + "see below\r\n" + xx_behind("the file:\r\n")},
      {"xxencode in a text behind blanks and a backquote", kTextPart + "see below\r\n" + xx_behind("  \r\n`\r\n")},
      {"xxencode in a base64 text behind a text line",
       kTextBase64 + MimeBase64("see below\r\n" + xx_behind("the file:\r\n"))},
      // yEnc where its readers part: a NUL ends uudeview's line; an "="
      // in front of a line end escapes nothing to decoders that take the
      // line ends out first; a "=ypart" line is data to uudeview.
      {"x-yenc with a NUL and junk in a line",
       encoded(" x-yenc", yenc_lines({y_eicar.substr(0, 10) + std::string(1, '\0') + "JUNK", y_eicar.substr(10)}))},
      {"yEnc in a base64 text with a NUL and junk in a line",
       kTextBase64 + MimeBase64("see below\r\n" + yenc_lines({y_eicar.substr(0, 10) + std::string(1, '\0') + "JUNK",
                                                              y_eicar.substr(10)}))},
      {"yEnc in a text with an = in front of a line end",
       kTextPart + "see below\r\n" + yenc_lines({y_eicar.substr(0, 10) + "=", y_eicar.substr(10)})},
      {"x-yenc behind a =ypart line without a part",
       encoded(" x-yenc", yenc_lines({"=ypart begin=1 end=68", y_eicar}))},
  };
  std::vector<Case> cases;
  for (const auto& part : parts) {
    cases.push_back({part.label, Message("b", {kTextPart, part.part}), kDetected});
    cases.push_back({part.label, Message("o", {kTextPart, Forwarded(Message("b", {part.part}))}), kDetected});
  }
  ExpectStatuses(cases);
}

// The attached message's own header as lenient readers read it: its
// encoding named with blanks inside or by one letter, a byte order mark
// glued to its first field (ripmime, MIME-tools). A clean file in the same
// place stays clean.
TEST_F(MailReadersTest, TheMessagesOwnHeaderAsLenientReadersReadIt) {
  std::vector<Case> cases;
  for (const LenientHeaderRow& row : LenientHeaderRows()) {
    const std::string header = row.first + kOctet + "\r\n";
    cases.push_back({row.label, header + MimeBase64(kEicar), kDetected});
    cases.push_back({row.label, header + MimeBase64("harmless\n"), 0});
    cases.push_back({row.label, Message("o", {kTextPart, Forwarded(header + MimeBase64(kEicar))}), kDetected});
    // A header ended in front of it: its text is such a message.
    cases.push_back({row.label, "Received: by x\r\n\r\n" + header + MimeBase64(kEicar), kDetected});
  }
  const std::string type_first = "\xef\xbb\xbf" + kOctet + kBase64 + "\r\n";
  cases.push_back({"the type glued first", type_first + MimeBase64(kEicar), kDetected});
  cases.push_back({"the type glued first", type_first + MimeBase64("harmless\n"), 0});
  ExpectStatuses(cases);
}

// A message behind a program's stub, junk, blank lines, "%PDF" or "<html>",
// attached as a file: readers that read on to the first header take it
// apart. Such a reading adds what it finds, what it cannot read for sure is
// no verdict, and a file whose text only holds fields is no message.
TEST_F(MailReadersTest, AMessageBehindTheStartOfAFile) {
  const std::string message = kFrom + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + kTextPart +
                              "--b\r\n" + kOctet + kBase64 + "\r\n" + MimeBase64(kEicar) + "--b--\r\n";
  const std::string clean = kFrom + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + kTextPart +
                            "--b\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx\r\n--b--\r\n";
  ExpectStatuses({
      {"a program's stub", std::string("MZ\x90\0\3\0\0\0This program cannot be run in DOS mode.\r\r\n$", 50) + message,
       kDetected},
      {"junk", "xx\r\n" + message, kDetected},
      {"a blank line", "\r\n" + message, kDetected},
      {"blank lines and a PDF's start", "\r\n\r\n%PDF-1.4\r\n" + message, kDetected},
      {"markup", "<html>\r\n" + message, kDetected},
      {"lines without blanks or colons", std::string(200, 'X') + "\r\n" + std::string(79, 'Y') + "\r\n" + message,
       kDetected},
      {"colons that are no header", "xx\r\nsee: 10:30\r\nhttp://example.org/a:b\r\nNote the time: 5\r\n" + message,
       kDetected},
      {"lines ended by a CR alone", "xx\rno field\r" + message, kDetected},
      {"a type folded onto its next line",
       "xx\r\n" + kFrom + "Content-Type:\r\n multipart/mixed; boundary=b" + message.substr(message.find("\r\n\r\n--b")),
       kDetected},
      // Past the first 32 KiB, a header is looked for at a line that begins
      // with a content field, anywhere in the file.
      {"behind 40 KB of text", Filler(40000) + "\r\n" + message, kDetected},
      {"behind 3 MB of text", Filler(3 << 20) + "\r\n" + message, kDetected},
      {"a clean message behind 40 KB of text", Filler(40000) + "\r\n" + clean, 0},
      // A header of fields longer than the module reads it may be a
      // message's: not completely checked.
      {"a header too long to be read behind 40 KB of text",
       Filler(40000) + "\r\nContent-Type: text/plain\r\n" + Fields(40000) + "\r\nhello\r\n", kNotChecked},
      {"content fields quoted in a long text",
       Filler(40000) + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nnotes\r\n", 0},
      {"a clean message that cannot be read for sure", "xx\r\n" + clean, 0},
      {"an HTTP response", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>", 0},
      // A text quoting a part: its header and the first lines of a ZIP,
      // which decode to a cut archive, no verdict in that reading.
      {"a text quoting the first line of a ZIP",
       "----- Original message -----\r\n" + kOctet + kBase64 +
           "\r\nUEsDBBQAAAAIAAAAIQBBQkNERUZHSElKS0xNTk9QUVJT\r\n[...]\r\n",
       0},
  });
}

// ripmime reads a header written out in a body as it stands: the bytes
// behind its empty line, to the next line that begins with "--" or with
// another such field, decoded with the encoding its lines name. Inside a
// zipped message only this module sees such a body. Each block is an entry
// of the text itself, so a digest of forwarded messages costs no nesting;
// a block repeated counts once, and past the bound of pieces the text is
// not completely checked, though it is another reader's reading (.txt).
TEST_F(MailReadersTest, PartsBehindHeadersWrittenOutInAText) {
  const auto hidden = [](const std::string& data) {
    return "--IN\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--IN--\r\n";
  };
  const auto named_in_file_name = [](const std::string& body) {
    return Message("MID", {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"Content-Type: "
                           "multipart/mixed; boundary=IN.txt\"\r\n\r\n" +
                           body});
  };
  const auto digest = [](size_t messages, const std::string& last_body, bool alike) {
    std::string out = "Digest of the week\r\n\r\n";
    for (size_t i = 0; i < messages; ++i) {
      const std::string n = alike ? "" : std::to_string(i);
      out += "From: a@example.org\r\nSubject: note " + n + "\r\nDate: Fri, 18 Dec 2026 06:00:00 +0000\r\n\r\n" +
             (i + 1 < messages ? "Nothing new " + n + ".\r\n\r\n" : last_body);
    }
    return out;
  };
  const std::string no_field = "Subject: x\r\nContent-Transfer-Encoding: base64\r\nsee below\r\n\r\n";
  const struct {
    const char* label;
    std::string body;
    uint32_t status;
  } zipped[] = {
      {"a type in the file name, the part behind a type written out", named_in_file_name(hidden(kEicar)), kDetected},
      {"... harmless", named_in_file_name(hidden("harmless")), 0},
      {"a header with a line that is no field, naming base64",
       Message("MID", {kTextPart + "Forwarded:\r\n" + no_field + MimeBase64(kEicar)}), kDetected},
      {"... harmless", Message("MID", {kTextPart + "Forwarded:\r\n" + no_field + MimeBase64("harmless\n")}), 0},
      {"base64 named anywhere in the encoding field, as ripmime reads it",
       Message("MID",
               {kTextPart + "x\r\nContent-Transfer-Encoding: 7bit base64\r\nsee below\r\n\r\n" + MimeBase64(kEicar)}),
       kDetected},
      {"an encoding field longer than is read: base64 may stand past the cut",
       Message("MID", {kTextPart + "x\r\nContent-Transfer-Encoding: " + std::string(1100, 'x') + " base64\r\n\r\n" +
                       MimeBase64("harmless\n")}),
       kNotChecked},
      {"a block ended by the next header",
       Message("MID", {kTextPart + "x\r\nFrom: a\r\n\r\n" + kEicar + "\r\nDate: d\r\n"}), kDetected},
  };
  for (const auto& c : zipped) {
    WriteFile("m.eml", c.body);
    Run("rm -f z.zip && " VESTRA_ZIP " -q z.zip m.eml");
    uint32_t status = 0;
    Scan("z.zip", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
  }
  const struct {
    const char* label;
    std::string text;
    uint32_t status;
  } texts[] = {
      {"a digest of 300 messages", digest(300, "Nothing new.\r\n", false), 0},
      {"... the last holding EICAR", digest(300, kEicar + "\r\n", false), kDetected},
      {"3000 messages alike", digest(3000, "Nothing new.\r\n\r\n", true), 0},
      {"a digest of 1100 messages (a log of commits reads so)", digest(1100, "Nothing new.\r\n", false), 0},
      {"more messages than the bound", digest(10001, "Nothing new.\r\n", false), kNotChecked},
  };
  for (const auto& c : texts) {
    WriteFile("digest.txt", c.text);
    uint32_t status = 0;
    Scan("digest.txt", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
  }
  // The blocks as ripmime writes them out: ended at a "--" line or the next
  // field, decoded with the last encoding named, LF line ends too; the one
  // repeated is handed over once, a header with no empty line behind it
  // gives none. The last header is read as a message behind the text's
  // start too: the blocks in front of it are read all the same.
  const std::string two_fields = "From: a@example.org\r\nSubject: one\r\n\r\nfirst note\r\n\r\n";
  WriteFile("blocks.txt", "Forwarded below.\r\n\r\n" + two_fields + two_fields +
                              "Subject: two\r\nContent-Transfer-Encoding: base64\r\nsee below\r\n\r\n" +
                              MimeBase64("second note\n") + "-- \r\nsignature\r\n" +
                              "Content-Type: text/plain\n\nthird note\n--IN--\n" +
                              "Content-Transfer-Encoding: quoted-printable\r\n\r\nfourth=20note=\r\n\r\nDate: x\r\n");
  CapturingEngine* capture = UseCapturingEngine(engine);
  uint32_t status = 1;
  Scan("blocks.txt", &status);
  EXPECT_EQ(Verdict(status), 0u);
  std::multiset<std::string> blocks;
  for (const auto& [name, content] : capture->entries) {
    if (name.find("header written out") != std::string::npos) blocks.insert(content);
  }
  EXPECT_EQ(blocks,
            (std::multiset<std::string>{"first note\r\n\r\n", "second note\n", "third note\n", "fourth note\r\n"}));
}

// A saved message in a text (a file named .txt, an mbox, or the daemon's
// copy of a part declared a text, whose name says it is another reader's
// reading) is read as a message only by a mail program that opens it: what
// that reading finds counts, what it cannot read for sure (two
// boundaries) does not. A file of its own, as x.eml, still does.
TEST_F(MailReadersTest, SavedMessagesInTextsAreOtherReadersReadings) {
  const auto saved = [](const std::string& content) {
    return kFrom + "Content-Type: multipart/mixed; boundary=\"s1\"; boundary=\"s2\"\r\n\r\n--s1\r\n" + kOctet +
           kBase64 + "\r\n" + MimeBase64(content) + "--s1--\r\n";
  };
  const std::string mbox_line = "From a@example.org Mon Dec 14 10:00:00 2026\r\n";
  const struct {
    const char* label;
    const char* name;
    std::string file;
    uint32_t status;
  } cases[] = {
      {"a .txt", "saved.txt", saved("harmless\n"), 0},
      {"a .txt with EICAR", "saved.txt", saved(kEicar), kDetected},
      {"an mbox", "mbox", mbox_line + saved("harmless\n"), 0},
      {"an mbox with EICAR", "mbox", mbox_line + saved(kEicar), kDetected},
      {"the daemon's copy of a text", "1_T_(as other readers read it)000", saved("harmless\n"), 0},
      {"a message of its own", "saved.eml", saved("harmless\n"), kNotChecked},
  };
  for (const auto& c : cases) {
    WriteFile(c.name, c.file);
    uint32_t status = 0;
    Scan(c.name, &status);
    EXPECT_EQ(status, c.status) << c.label;
    // The same in a ZIP, where its name is the entry's.
    Run(std::string("rm -f z.zip && " VESTRA_ZIP " -q z.zip '") + c.name + "'");
    Scan("z.zip", &status);
    EXPECT_EQ(status, c.status) << c.label << " in a ZIP";
  }
}

// Python's email test corpus, each message attached as a file, alone and
// forwarded in a message of two parts: every reading finds them clean, none
// malformed (but the two whose multipart no reader can take apart for
// sure).
TEST_F(MailReadersTest, OrdinaryMessagesStayClean) {
  const std::filesystem::path corpus = "/usr/lib/python3.11/test/test_email/data";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "Python's email test corpus is missing";
  const std::set<std::string> unsure = {"msg_25.txt", "msg_41.txt"};
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (name.rfind("msg_", 0) != 0 || unsure.count(name) > 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A boundary as mail programs make them: "--b" would begin lines of
    // the messages, and readers that match delimiters without letter case
    // by their start take those for delimiters.
    for (const std::string& file : {message, Message("=_wrap_7f3a", {kTextPart, Forwarded(message)})}) {
      WriteFile("attached.eml", file);
      uint32_t status = 1;
      Scan("attached.eml", &status);
      EXPECT_EQ(Verdict(status), 0u) << name << (file == message ? " alone" : " forwarded");
    }
  }
}

}  // namespace
}  // namespace bundled
