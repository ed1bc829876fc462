// Mail messages and MIME parts through the bundled mail-format module:
// parts at any depth, forwarded messages, encodings, names and boundaries.
#include <random>

#include "bases/tests/capturing_engine.h"
#include "bases/tests/mime_base64.h"
#include "engine/core/runtime/checksum.h"

namespace bundled {
namespace {

std::string Multipart(const std::string& boundary_header, const std::string& boundary,
                      const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/mixed; " + boundary_header + "\r\n\r\nThis is a multipart message.\r\n";
  for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

std::string Attachment(const std::string& disposition, const std::string& content) {
  return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " +
         disposition + "\r\n\r\n" + MimeBase64(content);
}

const std::string kText = "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, see the attachment.\r\n";
const std::string kHeaders = "From: a@example.org\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";

class MailTest : public BundledBasesTest {};

TEST_F(MailTest, FindsEicarWhereverTheMessageHidesIt) {
  const std::string eicar_part = Attachment("attachment; filename=\"eicar.com\"", kEicar);
  const std::string three_deep =
      kHeaders + Multipart("boundary=\"a1\"", "a1",
                           {kText, Multipart("boundary=b2", "b2", {Multipart("boundary=\"c3\"", "c3", {eicar_part})})});
  const std::string inner_message = kHeaders + Multipart("boundary=\"in\"", "in", {kText, eicar_part});
  const std::string forwarded =
      kHeaders + Multipart("boundary=\"fw\"", "fw", {kText, "Content-Type: message/rfc822\r\n\r\n" + inner_message});
  const std::string uu_block =
      "begin 644 eicar.com\r\n"
      "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
      "75$E625)54RU415-4+49)3$4A)$@K2\"H`\r\n"
      "`\r\n"
      "end\r\n";
  WriteFile("eicar.com", kEicar);
  Run(VESTRA_ZIP " -q -9 e.zip eicar.com");
  const std::string zip = ReadFile("e.zip");
  const struct {
    const char* label;
    std::string message;
    std::string entry_suffix;
  } cases[] = {
      {"three multipart levels deep", three_deep, "/eicar.com"},
      {"in a forwarded message", forwarded, "/eicar.com"},
      {"RFC 2231 name",
       kHeaders +
           Multipart("boundary=\"x\"", "x", {kText, Attachment("attachment; filename*=utf-8''%65icar%2Ecom", kEicar)}),
       "/eicar.com"},
      {"RFC 2231 continuations",
       kHeaders + Multipart("boundary=\"x\"", "x",
                            {Attachment("attachment;\r\n filename*0*=utf-8''ei%63; filename*1=\"ar.com\"", kEicar)}),
       "/eicar.com"},
      {"RFC 2047 name",
       kHeaders + Multipart("boundary=\"x\"", "x",
                            {"Content-Type: application/octet-stream; name=\"=?utf-8?B?ZWljYXIu?= =?utf-8?Q?com?=\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n" +
                             MimeBase64(kEicar)}),
       "/eicar.com"},
      {"blanks around the boundary's =", kHeaders + Multipart("boundary = \"spaced\"", "spaced", {kText, eicar_part}),
       "/eicar.com"},
      {"quoted-printable with a soft line break",
       kHeaders + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + kEicar.substr(0, 30) + "=\r\n" +
           kEicar.substr(30) + "\r\n",
       "/part1"},
      {"uuencoded block in the body", kHeaders + "\r\nHere it is:\r\n\r\n" + uu_block,
       "/(as other readers read it) eicar.com"},
      {"a ZIP attachment", kHeaders + Multipart("boundary=\"z\"", "z", {Attachment("attachment; filename=e.zip", zip)}),
       "/e.zip/eicar.com"},
      {"a raw MIME part", Multipart("boundary=\"raw\"", "raw", {eicar_part}), "/eicar.com"},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.message);
    uint32_t status = 0;
    const ZumScanResult result = Scan("message.eml", &status);
    EXPECT_EQ(status, kDetected) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
    bool named = false;
    for (const auto& [name, object_status] : engine->done) {
      named |= name.size() >= c.entry_suffix.size() &&
               name.compare(name.size() - c.entry_suffix.size(), c.entry_suffix.size(), c.entry_suffix) == 0 &&
               object_status == kDetected;
    }
    EXPECT_TRUE(named) << c.label;
  }
}

// The engine skips an entry that is the archive around it, and finds
// candidates by a checksum of the first 64 bytes and the length. Sibling
// multiparts differ there only in their boundaries, so boundaries as mail
// programs pick them at random give two siblings the same checksum now and
// then: the later one, with the EICAR in it, is still taken apart.
TEST_F(MailTest, SiblingMultipartsWithTheSameChecksumAreBothTakenApart) {
  const auto identity = [](const std::string& entry, size_t size) {
    return record_checksum(reinterpret_cast<const uint8_t*>(entry.data()), 64) ^ uint32_t(size);
  };
  // The boundary's digits end a part's first 64 bytes.
  const auto boundary = [](int n) {
    const std::string digits = std::to_string(n);
    return "==sibling==" + std::string(12 - digits.size(), '0') + digits;
  };
  const auto nested = [&](int n, const std::string& part) {
    return Multipart("boundary=\"" + boundary(n) + "\"", boundary(n), {part});
  };
  const std::string eicar_part = Attachment("attachment; filename=\"eicar.com\"", kEicar);
  const std::string first = nested(0, kText);
  // Only the first 64 bytes and the length count, and the length stays.
  std::string second = nested(0, eicar_part);
  const size_t at = second.find(boundary(0));
  int n = 1;
  for (; n < 10000000; ++n) {
    second.replace(at, boundary(n).size(), boundary(n));
    if (identity(second, second.size()) == identity(first, first.size())) break;
  }
  ASSERT_LT(n, 10000000) << "no boundary gives the checksum";
  WriteFile("message.eml", kHeaders + Multipart("boundary=\"outer\"", "outer", {first, nested(n, eicar_part)}));
  uint32_t status = 0;
  const ZumScanResult result = Scan("message.eml", &status);
  EXPECT_EQ(status, kDetected);
  EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName});
}

// Header fields as mail clients read them: of any length, the first of a
// repeated field, the boundary in RFC 2231 form, an encoding that cannot be
// decoded. A field past the module's bound is never read as clean.
TEST_F(MailTest, HeaderFieldsAreReadAsMailClientsReadThem) {
  const std::string eicar_part = Attachment("attachment; filename=\"eicar.com\"", kEicar);
  const std::string parts = "\r\n\r\n--b\r\n" + eicar_part + "\r\n--b--\r\n";
  std::string folded_params, filler_lines;
  for (int i = 0; i < 40; ++i) {
    folded_params +=
        ";\r\n\tx-param-" + std::to_string(i) + "=\"an ordinary value of parameter number " + std::to_string(i) + "\"";
  }
  for (int i = 0; i < 30; ++i)
    filler_lines += "\r\n\tx-filler" + std::to_string(i) + "=\"" + std::string(70, 'f') + "\";";
  const struct {
    const char* label;
    std::string message;
    uint32_t status;
  } cases[] = {
      {"a Content-Type line of 1,500 characters",
       kHeaders + "Content-Type: multipart/mixed; x-filler=\"" + std::string(1450, 'f') + "\"; boundary=\"b\"" + parts,
       kDetected},
      {"a Content-Type folded past 2,048 characters",
       kHeaders + "Content-Type: multipart/mixed;" + filler_lines + " boundary=\"b\"" + parts, kDetected},
      {"40 folded parameters before the boundary",
       kHeaders + "Content-Type: multipart/mixed" + folded_params + ";\r\n boundary=\"b\"" + parts, kDetected},
      // The first of a repeated field counts; readers that take the last
      // read these parts differently, so they are malformed too.
      {"two Content-Type fields: the first counts",
       kHeaders + "Content-Type: multipart/mixed; boundary=\"b\"\r\nContent-Type: text/plain" + parts,
       kDetected | kNotChecked},
      {"two Content-Transfer-Encoding fields: the first counts",
       kHeaders +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           MimeBase64(kEicar) + "--b--\r\n",
       kDetected | kNotChecked},
      {"an RFC 2231 boundary", kHeaders + "Content-Type: multipart/mixed; boundary*=us-ascii''b" + parts, kDetected},
      {"an RFC 2231 boundary in segments",
       kHeaders + "Content-Type: multipart/mixed; boundary*0*=us-ascii''b%2D; boundary*1=x" + "\r\n\r\n--b-x\r\n" +
           eicar_part + "\r\n--b-x--\r\n",
       kDetected},
      // Segments are joined in the order of their numbers, and the
      // charset and language are taken from the front of the whole.
      {"an RFC 2231 boundary in segments out of order",
       kHeaders + "Content-Type: multipart/mixed; boundary*1=x; boundary*0*=us-ascii''b%2D" + "\r\n\r\n--b-x\r\n" +
           eicar_part + "\r\n--b-x--\r\n",
       kDetected},
      // ... and one that names no charset readers agree on ("b") makes
      // the message malformed, as for our MIME parser.
      {"an RFC 2231 boundary whose charset and language stand in a plain first segment",
       kHeaders + "Content-Type: multipart/mixed; boundary*0=\"b'c'\"; boundary*1*=x%2D" + "\r\n\r\n--x-\r\n" +
           eicar_part + "\r\n--x---\r\n",
       kDetected | kNotChecked},
      {"x-uuencode without a begin line",
       kHeaders +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" +
           kEicar + "\r\n--b--\r\n",
       kDetected},
      {"a field past 64 KiB",
       kHeaders + "Content-Type: multipart/mixed; x-filler=\"" + std::string(70000, 'f') + "\"; boundary=\"b\"" +
           "\r\n\r\n--b\r\n" + Attachment("attachment; filename=a.txt", "harmless\n") + "\r\n--b--\r\n",
       kNotChecked},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.message);
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// Delimiter lines, long boundaries, the start of a message, transfer
// encodings and uuencoded blocks as Python's email package reads them (and,
// where common readers differ from it, as they read them too).
TEST_F(MailTest, MessagesAreReadAsPythonsEmailPackageReadsThem) {
  const std::string b64_part = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string eicar_part = b64_part + MimeBase64(kEicar);
  const std::string text_part = "Content-Type: text/plain\r\n\r\nhello\r\n";
  // A message of parts under the boundary.
  auto message = [](const std::string& boundary, const std::vector<std::string>& parts) {
    std::string out = kHeaders + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part;
    return out + "--" + boundary + "--\r\n";
  };
  // A part whose Content-Transfer-Encoding field reads `encoding` (all after
  // the field's ":"), over `body`.
  auto encoded = [](const std::string& encoding, const std::string& body) {
    return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding:" + encoding + "\r\n\r\n" + body +
           "\r\n";
  };
  const std::string uu_lines =
      "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
      "75$E625)54RU415-4+49)3$4A)$@K2\"H`\r\n"
      "`\r\nend";
  const std::string nested_prefix =
      "Content-Type: multipart/alternative; boundary=\"b-\"\r\n\r\n--b-\r\n" + text_part + "--b---\r\n";
  const std::string long_boundary = std::string(199, 'a') + "--z";
  std::string leading_folded;
  for (int i = 0; i < 400; ++i) leading_folded += " x\r\n";
  const struct {
    const char* label;
    std::string message;
    uint32_t status;
  } cases[] = {
      // A closing delimiter is one only with nothing but blanks after it;
      // a line that only begins like one ends no multipart.
      {"a line that begins like the closing delimiter", message("b", {text_part + "--b--x\r\n", eicar_part}),
       kDetected},
      {"an inner closing delimiter that begins like the outer one", message("b", {nested_prefix, eicar_part}),
       kDetected},
      {"a boundary of 202 characters", message(long_boundary, {text_part, eicar_part}), kDetected},
      {"a boundary past the module's bound", message(std::string(1500, 'a'), {text_part, eicar_part}),
       kDetected | kNotChecked},
      // The start of a message: any number of leading folded lines, a
      // first field name of any length.
      {"over 1 KiB of folded lines in front", leading_folded + message("b", {text_part, eicar_part}), kDetected},
      {"a first field name of 1,100 characters",
       std::string(1100, 'X') + ": y\r\n" + message("b", {text_part, eicar_part}), kDetected},
      {"a nested multipart whose first field name has 1,100 characters",
       message("b",
               {text_part, std::string(1100, 'Y') + ": z\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n" +
                               eicar_part + "--c--\r\n"}),
       kDetected},
      // An encoding is its whole name: any other is no encoding, and the
      // part is scanned as it is.
      {"base64x over EICAR", message("b", {text_part, encoded(" base64x", kEicar)}), kDetected},
      {"base64 and a blank over EICAR", message("b", {text_part, encoded(" base64 ", kEicar)}), kDetected},
      {"base64 and a blank over base64", message("b", {text_part, encoded(" base64 ", MimeBase64(kEicar))}), kDetected},
      {"base64 folded onto the next line over EICAR", message("b", {text_part, encoded("\r\n base64", kEicar)}),
       kDetected},
      {"base64 folded onto the next line over base64",
       message("b", {text_part, encoded("\r\n base64", MimeBase64(kEicar))}), kDetected},
      // A begin line's mode is any octal number, the name may be missing;
      // an empty line in the block makes Python show the part as it is.
      {"a begin line without name", message("b", {text_part, encoded(" x-uuencode", "begin 644\r\n" + uu_lines)}),
       kDetected},
      {"a mode of two digits", message("b", {text_part, encoded(" x-uuencode", "begin 64 e.com\r\n" + uu_lines)}),
       kDetected},
      {"a mode of five digits", message("b", {text_part, encoded(" x-uuencode", "begin 10644 e.com\r\n" + uu_lines)}),
       kDetected},
      {"EICAR as it is, then a block with an empty line",
       message("b", {text_part, encoded(" x-uuencode", kEicar + "\r\nbegin 644 x\r\n\r\nM\r\nend")}), kDetected},
      {"a block with an empty line in it",
       message("b", {text_part, encoded(" x-uuencode", "begin 644 e.com\r\n\r\n" + uu_lines)}), kDetected},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.message);
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// What a reader decodes from a message is what the engine checks, and where
// common readers read a message differently it is never clean: the
// obsolete field syntax (blanks before the colon), repeated Content-Type
// and Content-Transfer-Encoding fields and forwarded messages under an
// encoding, while lines that only begin like a delimiter line are read
// both ways; in a message and in one attached as a file alike.
TEST_F(MailTest, WhereReadersDisagreeTheMessageIsNeverReadClean) {
  const std::string eicar_b64 = MimeBase64(kEicar);
  const std::string text_part = "Content-Type: text/plain\r\n\r\nhello\r\n";
  // A message of parts under the boundary (with a header of its own).
  auto message = [](const std::string& header, const std::string& boundary, const std::vector<std::string>& parts) {
    std::string out = kHeaders + header + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part;
    return out + "--" + boundary + "--\r\n";
  };
  // The message attached as a file named x.eml, the way mail clients send one.
  auto attached = [&](const std::string& inner) {
    return message("", "outer", {text_part, Attachment("attachment; filename=\"x.eml\"", inner)});
  };
  const std::string obsolete_encoding =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding : base64\r\n\r\n" + eicar_b64;
  const std::string obsolete_tab =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding\t \t: base64\r\n\r\n" + eicar_b64;
  const std::string obsolete_first_field =
      "Content-Type :multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      eicar_b64 + "--o--\r\n";
  const std::string eicar_part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + eicar_b64;
  // A header to this module, and to Python's email package the first line
  // of a body it decodes to the EICAR test file.
  // Its first line, then a blank and its second line (with its CR LF).
  const std::string obsolete_name = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n" +
                                    eicar_b64.substr(0, 76) + " :\r\n " + eicar_b64.substr(78) + "\r\n";
  const std::string base64_field =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string padded_first_byte = base64_field + MimeBase64(kEicar.substr(0, 1)) + MimeBase64(kEicar.substr(1));
  const std::string padded_two_bytes = base64_field + MimeBase64(kEicar.substr(0, 2)) + MimeBase64(kEicar.substr(2));
  const std::string harmless_part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64("harmless\n");
  // A header that names a text first and a multipart second, or the reverse.
  const std::string text_then_multipart =
      "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"t\"\r\n";
  const std::string multipart_then_text =
      "Content-Type: multipart/mixed; boundary=\"t\"\r\nContent-Type: text/plain\r\n";
  const std::string inner_parts = "\r\n--t\r\n" + eicar_part + "--t--\r\n";
  auto two_encodings = [&](const std::string& first, const std::string& second, const std::string& body) {
    return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + first +
           "\r\nContent-Transfer-Encoding: " + second + "\r\n\r\n" + body;
  };
  const std::string forwarded = message("", "in", {text_part, eicar_part});
  const std::string quoted_forwarded =
      "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      message("", "in", {text_part, "Content-Type: text/plain\r\n\r\n" + kEicar + "\r\n"});
  const struct {
    const char* label;
    std::string message;
    uint32_t status;
  } cases[] = {
      // A field with blanks before its colon is a field (RFC 5322), and the
      // header goes on; Python's email package ends the header there and
      // decodes the rest with the fields in front of it: both readings are
      // made, and what either finds counts.
      {"blanks before the colon of a part's Content-Transfer-Encoding",
       message("", "b", {text_part, obsolete_encoding}), kDetected},
      {"a TAB and blanks before the colon", message("", "b", {text_part, obsolete_tab}), kDetected},
      {"blanks before the colon in an attached message", attached(message("", "b", {text_part, obsolete_encoding})),
       kDetected},
      {"an attached message whose first field has blanks before the colon", attached(obsolete_first_field), kDetected},
      {"the base64 of the file as a field name with blanks before the colon",
       message("", "b", {text_part, obsolete_name}), kDetected},
      {"... in an attached message", attached(message("", "b", {text_part, obsolete_name})), kDetected},
      // A text whose lines read "Name : value" names no type or encoding:
      // every reader shows it as it stands.
      {"a text of lines with blanks before a colon", "Note : hello\r\nDate : today\r\n\r\nhello\r\n", 0},
      {"text/plain, then multipart/mixed", kHeaders + text_then_multipart + inner_parts, kDetected | kNotChecked},
      {"multipart/mixed, then text/plain", kHeaders + multipart_then_text + inner_parts, kDetected | kNotChecked},
      {"text/plain, then multipart/mixed in a part", message("", "b", {text_part, text_then_multipart + inner_parts}),
       kDetected | kNotChecked},
      {"text/plain, then multipart/mixed in an attached message",
       attached(kHeaders + text_then_multipart + inner_parts), kDetected | kNotChecked},
      {"two boundaries",
       kHeaders +
           "Content-Type: multipart/mixed; boundary=\"t\"\r\nContent-Type: multipart/mixed; "
           "boundary=\"u\"\r\n" +
           inner_parts,
       kDetected | kNotChecked},
      {"7bit, then base64", message("", "b", {two_encodings("7bit", "base64", eicar_b64)}), kNotChecked},
      {"base64, then quoted-printable", message("", "b", {two_encodings("base64", "quoted-printable", eicar_b64)}),
       kDetected | kNotChecked},
      // Fields that every reader reads alike.
      {"the same Content-Type twice",
       kHeaders + "Content-Type: multipart/mixed; boundary=\"t\"\r\nContent-Type: multipart/mixed; boundary=t\r\n" +
           "\r\n--t\r\n" + harmless_part + "--t--\r\n",
       0},
      {"two text types", message("", "b", {"Content-Type: text/plain\r\nContent-Type: text/html\r\n\r\nhi\r\n"}), 0},
      {"the same encoding twice", message("", "b", {two_encodings("base64", "BASE64", MimeBase64("harmless\n"))}), 0},
      // A line that only begins like a delimiter line, or does so only
      // without letter case, is text to Python's email package and a
      // delimiter to lenient readers: the part is read both ways, so in an
      // attached message too.
      {"a line that only begins like a delimiter in an attached message",
       attached(message("", "b", {text_part + "--bjunk\r\n", harmless_part})), 0},
      {"... and a part behind it", attached(message("", "b", {text_part + "--bjunk\r\n" + eicar_part})), kDetected},
      {"... a delimiter in another letter case", attached(message("", "b", {text_part + "--B\r\n" + eicar_part})),
       kDetected},
      {"... in the text before the first part",
       attached(kHeaders + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--bjunk\r\n" + eicar_part + "--b\r\n" +
                text_part + "--b--\r\n"),
       kDetected},
      {"a line that only begins like a closing delimiter", attached(message("", "b", {text_part + "--b--junk\r\n"})),
       0},
      {"... and a part written out in the text behind it",
       attached(message("", "b", {text_part + "--b--junk\r\n" + eicar_part})), kDetected},
      // ... unless it is a delimiter line of a multipart nested in the part,
      // which readers match first, at any depth.
      {"an inner boundary that begins like the outer one",
       attached(message("", "b",
                        {"Content-Type: multipart/alternative; boundary=\"b-x\"\r\n\r\n--b-x\r\n" + text_part +
                         "--b-x\r\n" + harmless_part + "--b-x--\r\n"})),
       0},
      {"such a boundary two levels down",
       attached(message("", "b",
                        {"Content-Type: multipart/mixed; boundary=\"c\"\r\n\r\n--c\r\n" + text_part +
                         "--c\r\nContent-Type: multipart/alternative; boundary=\"b-x\"\r\n\r\n--b-x\r\n" + text_part +
                         "--b-x\r\n" + harmless_part + "--b-x--\r\n--c--\r\n"})),
       0},
      {"such a boundary in a forwarded message",
       attached(message("", "b",
                        {"Content-Type: message/rfc822\r\n\r\n" + kHeaders +
                         "Content-Type: multipart/alternative; boundary=\"b-x\"\r\n\r\n--b-x\r\n" + text_part +
                         "--b-x\r\n" + harmless_part + "--b-x--\r\n"})),
       0},
      {"a line like the outer one after the nested multipart's end",
       attached(message("", "b",
                        {"Content-Type: multipart/alternative; boundary=\"b-x\"\r\n\r\n--b-x\r\n" + text_part +
                         "--b-x--\r\n--b-y\r\n" + eicar_part})),
       kDetected},
      // Readers decode a forwarded message sent under an encoding and show
      // it: it is decoded and taken apart.
      {"a forwarded message in base64",
       message("", "b",
               {text_part,
                "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(forwarded)}),
       kDetected},
      {"a forwarded message in quoted-printable", message("", "b", {text_part, quoted_forwarded}), kDetected},
      // Readers that decode on behind a padded group find the file there.
      {"base64 that goes on behind a padded group", attached(message("", "b", {text_part, padded_first_byte})),
       kDetected},
      {"... behind a group padded with one \"=\"", attached(message("", "b", {text_part, padded_two_bytes})),
       kDetected},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.message);
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// A message attached as a file is read as our MIME parser reads the message
// itself: Python's email package's decoding (base64 that leaves one digit
// over, and uuencode with a character that is not of the encoding, are
// shown as they stand), and where readers differ the part is malformed: an
// "=" before a CR alone (Python's email package drops all up to the next
// LF, ripmime reads on behind the CR), an encoded word in a type, an
// encoding or a boundary (which Python's email package decodes), RFC 2231
// sections of a boundary numbered twice, a NUL in a field.
TEST_F(MailTest, AttachedMessagesAreReadAsOurMimeParserReadsThem) {
  const std::string eicar_b64 = MimeBase64(kEicar);
  const std::string text_part = "Content-Type: text/plain\r\n\r\nhello\r\n";
  const std::string eicar_part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + eicar_b64;
  auto inner = [](const std::string& type, const std::string& boundary, const std::vector<std::string>& parts) {
    std::string out = kHeaders + "Content-Type: " + type + "\r\n\r\n";
    for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part;
    return out + "--" + boundary + "--\r\n";
  };
  auto part = [](const std::string& encoding, const std::string& body) {
    return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body +
           "\r\n";
  };
  auto attached = [&](const std::string& message) {
    return kHeaders +
           Multipart("boundary=\"outer\"", "outer", {text_part, Attachment("attachment; filename=\"x.eml\"", message)});
  };
  // EICAR has 50 base64 digits: three more leave one over.
  const std::string one_over = kEicar + "\r\nAAA";
  const struct {
    const char* label;
    std::string message;
    uint32_t status;
  } cases[] = {
      {"quoted-printable, an = before a CR alone",
       inner("multipart/mixed; boundary=b", "b",
             {text_part, part("quoted-printable", kEicar.substr(0, 30) + "=\rjunk\n" + kEicar.substr(30))}),
       kNotChecked},
      {"base64 that leaves one digit over",
       inner("multipart/mixed; boundary=b", "b", {text_part, part("base64", one_over)}), kDetected},
      {"uuencode with a character not of the encoding",
       inner("multipart/mixed; boundary=b", "b",
             {text_part, part("x-uuencode", kEicar + "\r\nbegin 644 x\r\nMabc\r\nend")}),
       kDetected},
      {"an encoded word in the type", inner("=?us-ascii?q?multipart/mixed?=; boundary=b", "b", {text_part, eicar_part}),
       kDetected | kNotChecked},
      {"an encoded word over the type and the boundary",
       inner("=?us-ascii?q?multipart/mixed;_boundary=3Db?=", "b", {text_part, eicar_part}), kDetected | kNotChecked},
      {"an encoded word in the encoding",
       inner("multipart/mixed; boundary=b", "b", {text_part, part("=?us-ascii?q?base64?=", eicar_b64)}), kDetected},
      {"an encoded word in the boundary",
       inner("multipart/mixed; boundary=\"=?us-ascii?q?b?=\"", "b", {text_part, eicar_part}), kDetected | kNotChecked},
      {"RFC 2231 sections of the boundary numbered twice",
       inner("multipart/mixed; boundary*0=\"Z\"; boundary*0=\"A\"", "AZ", {text_part, eicar_part}),
       kDetected | kNotChecked},
      {"two boundaries", inner("multipart/mixed; boundary=b; boundary=c", "b", {text_part, eicar_part}),
       kDetected | kNotChecked},
      {"a NUL in the boundary",
       inner(std::string("multipart/mixed; boundary=\"b") + '\0' + "\"", std::string("b\0", 2),
             {text_part, eicar_part}),
       kDetected | kNotChecked},
      // What senders write: an encoded file name, blanks before a soft
      // line break (both readings are checked).
      {"an encoded file name",
       inner("multipart/mixed; boundary=b", "b",
             {"Content-Type: text/plain; name=\"=?utf-8?q?a.txt?=\"\r\n\r\nhello\r\n"}),
       0},
      {"blanks before a soft line break",
       inner("multipart/mixed; boundary=b", "b", {part("quoted-printable", "hello  =\r\nworld  \r\n")}), 0},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", attached(c.message));
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// Only the fields the module reads are bound in length: a file whose first
// line merely looks like a header field (minified JSON or CSS) is read to
// its end, not reported cut, and a long field of any other name hides
// nothing behind it.
TEST_F(MailTest, LongLinesThatOnlyLookLikeFieldsAreReadToTheirEnd) {
  std::string json = "[";
  for (int i = 0; json.size() < 139000; ++i) {
    json += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
            "\",\"tags\":[\"a\",\"b\"],\"ok\":true}";
  }
  json += "]";
  std::string keyed = "{\"key\":\"";
  while (keyed.size() < 139000) keyed += "0123456789abcdef";
  keyed += "\"}";
  std::string css;
  for (int i = 0; css.size() < 130000; ++i) {
    css += "body{margin:0}.c" + std::to_string(i) + "{color:#333;padding:0 4px}@media(max-width:600px){.c" +
           std::to_string(i) + "{display:none}}";
  }
  const std::string long_field = "X-Junk: " + std::string(139000, 'j') + "\r\n";
  std::string folded_field = "X-Junk: start\r\n";
  for (int i = 0; i < 3; ++i) folded_field += "\t" + std::string(70000, 'k') + "\r\n";
  const std::string eicar_part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(kEicar);
  const std::string structure =
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" + eicar_part + "--b--\r\n";
  // The file as the attachment of a message.
  auto attached = [](const std::string& name, const std::string& file) {
    return kHeaders + "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n" +
           Attachment("attachment; filename=\"" + name + "\"", file) + "--o--\r\n";
  };
  const struct {
    const char* label;
    std::string file;
    uint32_t status;
  } cases[] = {
      {"minified JSON, a list", attached("data.json", json), 0},
      {"minified JSON, an object", attached("data.json", keyed), 0},
      {"minified CSS", attached("site.css", css), 0},
      {"minified JSON, EICAR on a later line", attached("data.json", json + "\n" + kEicar + "\n"), kDetected},
      {"minified CSS, EICAR on a later line", attached("site.css", css + "\r\n" + kEicar), kDetected},
      {"a long field, then a multipart", long_field + kHeaders + structure, kDetected},
      {"a long folded field, then a multipart", folded_field + kHeaders + structure, kDetected},
      {"a long field in an attached message", attached("x.eml", long_field + structure), kDetected},
      {"JSON, then a multipart", json + "\r\n" + structure, kDetected},
      {"a long field in a part",
       kHeaders + "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n--p\r\n" + long_field + eicar_part +
           "--p--\r\n",
       kDetected},
      // The fields the module reads stay bound, blanks before the colon
      // and all.
      {"a Content-Disposition past 64 KiB",
       kHeaders + "Content-Disposition: attachment; x=\"" + std::string(70000, 'd') + "\"\r\n\r\nhello\r\n",
       kNotChecked},
      // Python's email package ends the header at that field and reads
      // the rest as a text, in which the file is found first.
      {"a Content-Type whose blanks before the colon run past 64 KiB",
       kHeaders + "Content-Type" + std::string(70000, ' ') + ": multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
           eicar_part + "--b--\r\n",
       kDetected},
      {"... and nothing found",
       kHeaders + "Content-Type" + std::string(70000, ' ') + ": multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
           "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n",
       kNotChecked},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.file);
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// unzip opens a ZIP wherever it starts in a file, and the ZIP archiver
// leaves a file that begins as a message to the mail-format module: an
// archive in the message's own bytes that no part holds as it is (in a
// header field of any length, before the first part or after the last, in
// a part whose encoding hides it) is handed over as found.
TEST_F(MailTest, ZipArchivesInTheMessagesOwnBytesAreChecked) {
  WriteFile("eicar.com", kEicar);
  Run(VESTRA_ZIP " -q -0 s.zip eicar.com && " VESTRA_ZIP " -q -9 d.zip eicar.com");
  const std::string stored = ReadFile("s.zip"), deflated = ReadFile("d.zip");
  const std::string multipart = kHeaders + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  const std::string text_part = "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  const struct {
    const char* label;
    std::string message;
  } cases[] = {
      {"on the line of a field of 70,000 characters", "X-Junk: " + std::string(70000, 'j') + stored},
      {"deflated, on the line of a long field", "X-Junk: " + std::string(70000, 'j') + deflated},
      {"on the line of a short field", "X-Junk: j" + stored},
      {"before the first part", multipart + stored + "\r\n" + text_part + "--b--\r\n"},
      {"after the last part", multipart + text_part + "--b--\r\n" + stored},
      {"in a part under base64", multipart + text_part +
                                     "--b\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                                     stored + "\r\n--b--\r\n"},
  };
  for (const auto& c : cases) {
    WriteFile("message.eml", c.message);
    uint32_t status = 0;
    Scan("message.eml", &status);
    EXPECT_EQ(status, kDetected) << c.label;
    EXPECT_TRUE(engine->has_done(Path("message.eml") + "/(archive in the message)/eicar.com")) << c.label;
  }
}

// The module reads a part in blocks of 32 KB from where the part (for its
// delimiter) or its body (for decoding) begins. What it reads across two
// blocks is read whole: a base64 group, a quoted-printable escape or soft
// line break, a delimiter line at a block's start and the CR LF before it.
TEST_F(MailTest, WhatStraddlesTwoReadBlocksIsReadWhole) {
  CapturingEngine* capture = UseCapturingEngine(engine);
  constexpr size_t kBlock = 32768;
  const std::string top = kHeaders + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n";
  const std::string qp_header = "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  const std::string eicar_part = Attachment("attachment; filename=\"eicar.com\"", kEicar);
  // Text lines of `size` bytes in all.
  auto filler = [](size_t size) {
    std::string out;
    while (out.size() < size) out += out.size() % 64 == 62 ? "\r\n" : "x";
    return out.substr(0, size);
  };
  // A quoted-printable part whose body holds `construct` from body offset
  // kBlock - before on.
  auto qp = [&](size_t before, const std::string& construct, const std::string& decoded) {
    const std::string text = filler(kBlock - before) + construct + "tail";
    return std::pair{top + qp_header + text + "\r\n--b--\r\n", filler(kBlock - before) + decoded + "tail"};
  };
  // A text part of the given size (from the part's first byte to the line
  // end before the delimiter), then the EICAR part.
  auto sized_part = [&](size_t part_size, const std::string& line_end) {
    const std::string header = "Content-Type: text/plain\r\n\r\n";
    const std::string body = filler(part_size - header.size() - line_end.size());
    return std::pair{top + header + body + line_end + "--b\r\n" + eicar_part + "\r\n--b--\r\n", body};
  };
  std::mt19937 random(7);
  std::string binary(50000, '\0');
  for (char& c : binary) c = char(random());
  const std::string base64_header =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const struct {
    const char* label;
    std::pair<std::string, std::string> message_and_entry;
  } cases[] = {
      {"an escape whose = ends a block", qp(1, "=41", "A")},
      {"an escape cut after its first digit", qp(2, "=41", "A")},
      {"a soft line break whose = ends a block", qp(1, "=\r\n", "")},
      {"a soft line break cut between CR and LF", qp(2, "=\r\n", "")},
      {"a soft line break with blanks across the blocks", qp(3, "= \t\r\n", "")},
      {"an = that is neither, at a block's end", qp(1, "=x", "=x")},
      // Two bytes in front move the 32 KB mark into a group of four digits.
      {"base64 groups across the blocks", {top + base64_header + "\r\n" + MimeBase64(binary) + "--b--\r\n", binary}},
      {"a delimiter at a block's start", sized_part(kBlock, "\r\n")},
      {"the CR LF before a delimiter cut between CR and LF", sized_part(kBlock + 1, "\r\n")},
      {"a delimiter after a bare CR that ends a block", sized_part(kBlock, "\r")},
  };
  for (const auto& c : cases) {
    const auto& [message, entry] = c.message_and_entry;
    WriteFile("message.eml", message);
    capture->entries.clear();
    uint32_t status = 0;
    Scan("message.eml", &status);
    bool found = false;
    for (const auto& [name, content] : capture->entries) found |= content == entry;
    EXPECT_TRUE(found) << c.label;
    EXPECT_EQ(status, message.find("eicar.com") != std::string::npos ? kDetected : 0u) << c.label;
  }
}

TEST_F(MailTest, CleanMessagesAndMessagesWithoutTheMailOptionAreNotDetected) {
  const std::string clean =
      kHeaders + Multipart("boundary=\"c\"", "c", {kText, Attachment("attachment; filename=a.txt", "harmless text\n")});
  WriteFile("clean.eml", clean);
  uint32_t status = 1;
  Scan("clean.eml", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(engine->has_done(Path("clean.eml") + "/a.txt"));

  // Without the mail bases the message is checked raw only.
  WriteFile("infected.eml",
            kHeaders + Multipart("boundary=\"c\"", "c", {Attachment("attachment; filename=e", kEicar)}));
  ZumScanResult result;
  EXPECT_EQ(engine->ScanFile(Path("infected.eml").c_str(), kCheckFlags & ~0x200u, &result), 0u);
}

// A text of "Name: value" sections, such as a JAR's manifest (a section per
// file of a signed JAR), is no message in a message: its sections are
// passed over, a level deep at most, and what stands behind them is checked.
TEST_F(MailTest, ATextOfHeaderSectionsIsReadOneLevelDeep) {
  std::string manifest = "Manifest-Version: 1.0\r\nCreated-By: 17\r\n\r\n";
  for (int i = 0; i < 600; ++i) {
    manifest += "Name: org/example/C" + std::to_string(i) + ".class\r\nSHA-256-Digest:\r\n " + std::string(43, 'A') +
                "=\r\n\r\n";
  }
  WriteFile("MANIFEST.MF", manifest);
  Run("mkdir -p META-INF && cp MANIFEST.MF META-INF/ && " VESTRA_ZIP " -q signed.jar META-INF/MANIFEST.MF");
  uint32_t status = 1;
  Scan("signed.jar", &status);
  EXPECT_EQ(Verdict(status), 0u);
  WriteFile("behind.txt", manifest + kEicar + "\r\n");
  ExpectEicarIn("behind.txt", "part1", "EICAR behind the sections");
  WriteFile("written-out.txt", manifest + "Content-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(kEicar));
  ExpectEicarIn("written-out.txt", "part1/part1", "a part written out behind the sections");
}

}  // namespace
}  // namespace bundled
