// Mail messages and MIME parts through the bundled mail-format module:
// parts at any depth, forwarded messages, encodings, names and boundaries.
#include <random>

#include "bases/tests/capturing_engine.h"
#include "bases/tests/mime_base64.h"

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
      {"uuencoded block in the body", kHeaders + "\r\nHere it is:\r\n\r\n" + uu_block, "/eicar.com"},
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
      {"two Content-Type fields: the first counts",
       kHeaders + "Content-Type: multipart/mixed; boundary=\"b\"\r\nContent-Type: text/plain" + parts, kDetected},
      {"two Content-Transfer-Encoding fields: the first counts",
       kHeaders +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           MimeBase64(kEicar) + "--b--\r\n",
       kDetected},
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
      {"an RFC 2231 boundary whose charset and language stand in a plain first segment",
       kHeaders + "Content-Type: multipart/mixed; boundary*0=\"b'c'\"; boundary*1*=x%2D" + "\r\n\r\n--x-\r\n" +
           eicar_part + "\r\n--x---\r\n",
       kDetected},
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
      // A closing delimiter is one only with nothing but blanks after it.
      {"a line that begins like the closing delimiter", message("b", {text_part + "--b--x\r\n", eicar_part}),
       kDetected},
      {"an inner closing delimiter that begins like the outer one", message("b", {nested_prefix, eicar_part}),
       kDetected},
      {"a boundary of 202 characters", message(long_boundary, {text_part, eicar_part}), kDetected},
      {"a boundary past the module's bound", message(std::string(1500, 'a'), {text_part, eicar_part}), kNotChecked},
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
      {"an = that is neither, at a block's end", qp(1, "=\r", "=\r")},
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

}  // namespace
}  // namespace bundled
