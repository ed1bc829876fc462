// Cross-checks of the MIME parser and the codecs against Python's email
// package (compat32), binascii/base64/quopri and sharutils' uuencode/uudecode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_decoder.h"
#include "common/testing/temp_folder.h"
#include "gateway/mime/tests/mime_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

std::string ReadFile(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output << data;
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ScriptPath(const char* name) { return std::string(MIME_TESTS_DIR) + "/" + name; }

// Short bodies as escaped text, long ones as their length and a hash.
std::string RenderBody(const std::string& body) {
  if (body.size() > 64) {
    uint64_t hash = 1469598103934665603ull;
    for (const char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return "len " + std::to_string(body.size()) + " fnv " + std::to_string(hash);
  }
  std::string text = "\"";
  for (const char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && c != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Our view of a message in the summary format of mime_corpus.py. A part is a
// part with header lines; the pieces without a header that follow it
// (uuencoded blocks and the text around them) belong to it, and its decoded
// body is the concatenation of theirs. A multipart or forwarded message
// inside is a nested head: its parts follow it. The line end before a
// boundary line belongs to the boundary (RFC 2046), as Python counts it.
std::string OurSummary(const RecordingParser& r) {
  const bool multipart = !r.boundary.empty();
  std::string summary = std::string("multipart\t") + (multipart ? "1" : "0") + "\n";
  const RecordedPart* head = nullptr;
  std::string body;
  auto flush = [&] {
    if (head == nullptr) return;
    std::string type = Lower(head->First("mime_type"));
    if (type.empty()) type = "text/plain";
    const bool container = type.starts_with("multipart/") || type == "message/rfc822";
    summary += "part\t" + type + "\t" + head->First("encoding") + "\t" + head->First("name") + "\t" +
               (container ? "-" : RenderBody(body)) + "\n";
    head = nullptr;
  };
  for (const RecordedPart& part : r.parts) {
    if (part.kind == kMimeNestedHead) {
      flush();
      head = &part;
      flush();
      continue;
    }
    const bool outside = multipart ? (part.kind == kMimePreamble || part.kind == kMimeEpilogue)
                                   : part.kind != kMimeSinglePart && part.kind != kMimeUuencoded;
    if (outside) {
      flush();
      continue;
    }
    if (!part.header.empty()) {
      flush();
      head = &part;
      body.clear();
    }
    if (head == nullptr) continue;
    std::string text = part.body;
    if (!part.end_line.empty() && part.end_line.starts_with("--") && text.ends_with("\r\n")) {
      text.resize(text.size() - 2);
    }
    body += DecodeOrRaw(part.First("encoding"), text);
  }
  flush();
  return summary;
}

// Python's summary with each body file replaced by its rendering.
std::string PythonSummary(const fs::path& directory, const std::string& name) {
  std::istringstream lines(ReadFile(directory / (name + ".expect")));
  std::string summary;
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.rfind('\t');
    if (line.starts_with("part\t") && line.substr(tab + 1) != "-") {
      line = line.substr(0, tab + 1) + RenderBody(ReadFile(directory / line.substr(tab + 1)));
    }
    summary += line + "\n";
  }
  return summary;
}

RecordingParser ParseFile(const fs::path& path) {
  RecordingParser recorder;
  std::ifstream input(path, std::ios::binary);
  ParseMimeMessage(recorder, input);
  return recorder;
}

TEST(MimePythonCrossCheck, CorpusAgreesWithEmailPackage) {
  TempFolder dir("mime_check");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(RunCommand(std::string(kPython) + " " + ScriptPath("mime_corpus.py") + " build " + dir.path()), 0);
  int messages = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".eml") continue;
    ++messages;
    const std::string name = entry.path().stem().string();
    EXPECT_EQ(OurSummary(ParseFile(entry.path())), PythonSummary(dir.path(), name)) << "message " << name;
  }
  EXPECT_GT(messages, 40);
}

// Where the parser deliberately differs from Python: the result the parser is
// built to give, and Python's differing view.
TEST(MimePythonCrossCheck, KnownDifferencesFromEmailPackage) {
  struct Case {
    const char* name;
    std::string message;
    std::string ours;
  };
  const Case cases[] = {
      {"epilogue-boundary",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n--b\r\n\r\ntwo\r\n",
       "multipart\t1\npart\ttext/plain\t\t\t\"one\"\npart\ttext/plain\t\t\t\"two\\x0d\\x0a\"\n"},
      {"uuencode-in-text",
       "Content-Type: text/plain\r\n\r\nbefore\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\nafter\r\n",
       "multipart\t0\npart\ttext/plain\t\t\t\"before\\x0d\\x0aabcafter\\x0d\\x0a\"\n"},
      {"no-empty-line", "Subject: x\r\nContent-Type: text/plain\r\n", "multipart\t0\n"},
      {"unterminated-last-line", "Content-Type: text/plain\r\n\r\nfirst\r\nlast",
       "multipart\t0\npart\ttext/plain\t\t\t\"first\\x0d\\x0a\"\n"},
      {"comment-in-type", "Content-Type: text/html (comment)\r\n\r\nx\r\n",
       "multipart\t0\npart\ttext/html\t\t\t\"x\\x0d\\x0a\"\n"},
  };
  TempFolder dir("mime_check");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) WriteFile(fs::path(dir.path()) / (std::string(c.name) + ".eml"), c.message);
  ASSERT_EQ(RunCommand(std::string(kPython) + " " + ScriptPath("mime_corpus.py") + " summarize " + dir.path()), 0);
  for (const Case& c : cases) {
    const std::string ours = OurSummary(ParseText(c.message));
    EXPECT_EQ(ours, c.ours) << c.name;
    EXPECT_NE(ours, PythonSummary(dir.path(), c.name)) << c.name << ": Python agrees now";
  }
}

std::string Encode(const char* encoding, const std::string& data, const char* file_name = nullptr) {
  std::istringstream input(data);
  std::ostringstream output;
  CMimeDecoder::Encode(encoding, input, output, file_name);
  return output.str();
}

std::string Decode(const char* encoding, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  CMimeDecoder::Decode(encoding, input, output);
  return output.str();
}

std::string LfToCrLf(const std::string& data) {
  std::string text;
  for (const char c : data) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

TEST(MimeCodecCrossCheck, RandomDataBothWays) {
  TempFolder dir("mime_check");
  ASSERT_FALSE(dir.path().empty());
  const size_t sizes[] = {0, 1, 2, 3, 4, 44, 45, 46, 54, 55, 56, 90, 91, 1000, 4099, 70001};
  std::mt19937 rng(6106);
  std::vector<std::string> data;
  for (const size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    const fs::path stem = fs::path(dir.path()) / ("d" + std::to_string(size));
    WriteFile(stem.string() + ".data", bytes);
    WriteFile(stem.string() + ".our-b64", Encode("base64", bytes));
    WriteFile(stem.string() + ".our-qp", Encode("quoted-printable", bytes));
    WriteFile(stem.string() + ".our-uu", Encode("x-uue", bytes, "out.bin"));
    data.push_back(bytes);
  }
  ASSERT_EQ(RunCommand(std::string(kPython) + " " + ScriptPath("codec_peer.py") + " " + dir.path()), 0);

  for (size_t i = 0; i < data.size(); ++i) {
    const std::string& bytes = data[i];
    const std::string stem = (fs::path(dir.path()) / ("d" + std::to_string(sizes[i]))).string();
    SCOPED_TRACE("size " + std::to_string(bytes.size()));
    // Our encoders into Python's decoders.
    EXPECT_EQ(ReadFile(stem + ".our-b64.pydec"), bytes);
    EXPECT_EQ(ReadFile(stem + ".our-qp.pydec"), LfToCrLf(bytes));
    EXPECT_EQ(ReadFile(stem + ".our-uu.pydec"), bytes);
    // Python's encoders into our decoders.
    EXPECT_EQ(Decode("base64", ReadFile(stem + ".py-b64")), bytes);
    EXPECT_EQ(Decode("quoted-printable", ReadFile(stem + ".py-qpbin")), bytes);
    EXPECT_EQ(Decode("quoted-printable", ReadFile(stem + ".py-qptext")), ReadFile(stem + ".py-qptext-dec"));
    EXPECT_EQ(Decode("x-uue", ReadFile(stem + ".py-uu")), bytes);
    // sharutils both ways.
    EXPECT_EQ(RunCommand("uudecode -o " + stem + ".sh-out " + stem + ".our-uu"), 0);
    EXPECT_EQ(ReadFile(stem + ".sh-out"), bytes);
    EXPECT_EQ(RunCommand("uuencode out.bin < " + stem + ".data > " + stem + ".sh-uu"), 0);
    EXPECT_EQ(Decode("x-uue", ReadFile(stem + ".sh-uu")), bytes);
  }
}

// Bodies that readers disagree on decode as Python's email package decodes
// them (padding inside the data, a character over, escapes that are none);
// a uuencoded line with garbage behind its data is read as far as it goes.
TEST(MimeCodecCrossCheck, OddInputDecodesAsPythonDecodesIt) {
  struct Case {
    const char* name;
    const char* codec;  // peer decoder: b64, qp or uuline (binascii.a2b_uu on one line)
    std::string input;
    std::string ours;
    std::string python;
  };
  const Case cases[] = {
      {"b64-equals-inside", "b64", "QQ==QUJD", "A", "A"},
      {"b64-equals-early", "b64", "Q=Q=QUJD", "A\x04\x14$", "A\x04\x14$"},
      {"b64-one-char-left", "b64", "QUJD\r\nR", "QUJDR", "QUJDR"},
      {"b64-no-padding", "b64", "QUI", "AB", "AB"},
      {"b64-garbage", "b64", "QU\xff*JD\r\n", "ABC", "ABC"},
      {"qp-one-hex-digit", "qp", "=4z", "=4z", "=4z"},
      {"qp-no-hex-digit", "qp", "a=XYb", "a=XYb", "a=XYb"},
      {"qp-cr-after-equals", "qp", "a=\rB1\nc", "ac", "ac"},
      {"qp-trailing-blanks", "qp", "a \r\nb\t=\r\nc= \r\n", "a \r\nb\tc= \r\n", "a \r\nb\tc= \r\n"},
      {"qp-double-equals", "qp", "a==3D", "a=3D", "a=3D"},
      {"uu-garbage-after-data", "uuline", "!8?__\n", "a", "ERROR"},
  };
  TempFolder dir("mime_check");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) WriteFile(fs::path(dir.path()) / (std::string(c.name) + "." + c.codec + "-in"), c.input);
  ASSERT_EQ(RunCommand(std::string(kPython) + " " + ScriptPath("codec_peer.py") + " " + dir.path()), 0);
  for (const Case& c : cases) {
    const std::string codec = c.codec;
    const std::string ours = codec == "b64"  ? Decode("base64", c.input)
                             : codec == "qp" ? Decode("quoted-printable", c.input)
                                             : Decode("x-uue", "begin 644 f\n" + c.input);
    EXPECT_EQ(ours, c.ours) << c.name;
    EXPECT_EQ(ReadFile(fs::path(dir.path()) / (std::string(c.name) + "." + codec + "-in.pydec")), c.python) << c.name;
  }
}

// The other readers' quoted-printable readings against the readers
// themselves (reader_peer.py runs them): for each body, what reformime,
// ripmime and mshow decode from the message as it reached the next hop is
// the reading made for each; what munpack decodes from the message as a
// mail store keeps it (LF line ends) is the reading that drops decoded CRs,
// for bodies whose every "=" starts an escape or a soft break (munpack makes
// bytes of its own of any other). ripmime keeps the line end before the
// delimiter, unless a soft break takes it.
TEST(MimeCodecCrossCheck, OtherReadersDecodeAsTheReadersThemselves) {
  using namespace std::string_literals;
  const std::pair<const char*, std::string> bodies[] = {
      {"ff-before-line-end", "A=\f\r\nB=\v\r\nC"},
      {"double-equals", "A==\r\nB==3Dc=="},
      {"one-hex-digit", "A=4\r\nB=4xC=x4D=3"},
      {"equals-nul", "A=\0B\r\nC\0D=d\0E\r\nF"s},
      {"equals-blank-text", "A= xB\r\nC=\t\r\nD= \r\nE"},
      {"equals-cr-alone", "A=\rB\r\nC= \rD=\t\rE=\r\rF"},
      {"equals-two-bytes", "A=x=\r\nB=xyC=\fX"},
      {"sloppy-links", "see http://x.example/?a=b&c=3d4&e=f\r\nlower =3d and =c3=a9 \r\nsoft = \r\nbreak"},
      {"ending-equals-equals", "AB=="},
      {"ending-equals-byte", "AB=x"},
  };
  const std::pair<const char*, std::string> valid_bodies[] = {
      {"decoded-cr", "X5O=0D!P=0d=0A=\r\nQ"},
      {"plain", "caf=C3=A9 soft=\r\nbreak=3D"},
  };
  TempFolder dir("mime_readers");
  ASSERT_FALSE(dir.path().empty());
  for (const auto& [name, body] : bodies) WriteFile(fs::path(dir.path()) / (std::string(name) + ".qp"), body);
  for (const auto& [name, body] : valid_bodies) WriteFile(fs::path(dir.path()) / (std::string(name) + ".qp"), body);
  const int peer = RunCommand(std::string(kPython) + " " + ScriptPath("reader_peer.py") + " " + dir.path());
  if (peer == 77) GTEST_SKIP() << "reformime, ripmime, mshow or munpack is not installed";
  ASSERT_EQ(peer, 0);
  const auto reading = [&](const char* name, const char* reader) {
    return ReadFile(fs::path(dir.path()) / (std::string(name) + "." + reader));
  };
  const auto ours = [](CMimeDecoder::decoder_t decoder, const std::string& body) {
    std::istringstream input(body);
    std::ostringstream output;
    decoder(input, output);
    return output.str();
  };
  const auto lf = [](std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  };
  for (const auto& [name, body] : bodies) {
    EXPECT_EQ(reading(name, "reformime"), ours(DecodeQuotedPrintableDropping, body)) << name;
    EXPECT_EQ(reading(name, "ripmime"), ours(DecodeQuotedPrintableLoose, body + "\r\n")) << name;
    EXPECT_EQ(reading(name, "mshow"), ours(DecodeQuotedPrintableTriplets, body)) << name;
  }
  for (const auto& [name, body] : valid_bodies) {
    EXPECT_EQ(reading(name, "munpack"), ours(DecodeQuotedPrintableWithoutCr, lf(body))) << name;
  }
}

}  // namespace
