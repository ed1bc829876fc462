#pragma once
// Texts of thousands of small blocks of one kind that other readers decode
// (yEnc, BinHex, uuencode, a header written out), with a last block that
// holds a file: the shapes whose readings once cost the square of their
// length, for the tests that they are read once each and still find it.
#include <functional>
#include <string>
#include <vector>

#include "gateway/mime/tests/binhex_text.h"
#include "gateway/mime/tests/uudeview_text.h"

namespace reading_shapes {

// uuencode's lines ("`" for a zero six bits), "begin" to "end".
inline std::string UuText(const std::string& data) {
  const auto digit = [](unsigned bits) { return bits == 0 ? '`' : static_cast<char>(32 + bits); };
  std::string text = "begin 644 e.com\r\n";
  for (size_t at = 0; at < data.size(); at += 45) {
    const size_t n = std::min<size_t>(45, data.size() - at);
    std::string chunk = data.substr(at, n);
    chunk.resize((n + 2) / 3 * 3, '\0');
    text += digit(static_cast<unsigned>(n));
    for (size_t i = 0; i < chunk.size(); i += 3) {
      const unsigned group = static_cast<unsigned char>(chunk[i]) << 16 |
                             static_cast<unsigned char>(chunk[i + 1]) << 8 | static_cast<unsigned char>(chunk[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) text += digit((group >> shift) & 63);
    }
    text += "\r\n";
  }
  return text + "`\r\nend\r\n";
}

struct Shape {
  const char* label;
  // The n-th small block (no two the same: none is read as a repeat).
  std::string (*small)(size_t n);
  // The last block, holding `data`.
  std::string (*last)(const std::string& data);
};

inline const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> kShapes = {
      {"=ybegin lines",
       [](size_t n) { return "=ybegin line=128 size=3 name=f" + std::to_string(n) + ".bin\r\nabc\r\n"; },
       [](const std::string& data) { return YencText(data); }},
      {"BinHex comment lines",
       [](size_t n) { return "(This file must be converted with BinHex 4.0)\r\n:note " + std::to_string(n) + "\r\n"; },
       [](const std::string& data) { return BinHexFile("e.com", data); }},
      {"begin lines", [](size_t n) { return "begin 644 f" + std::to_string(n) + ".txt\r\n#86)C\r\n`\r\nend\r\n"; },
       [](const std::string& data) { return UuText(data); }},
      // No empty line behind them: no header they begin ends.
      {"Content-Type lines with no empty line",
       [](size_t n) { return "Content-Type: text/plain; name=f" + std::to_string(n) + "\r\n"; },
       [](const std::string& data) { return "Content-Type: text/plain\r\n\r\n" + data + "\r\n"; }},
  };
  return kShapes;
}

// `count` small blocks of the shape, then its last block.
inline std::string ShapeText(const Shape& shape, size_t count, const std::string& data) {
  std::string text = "Notes\r\n";
  for (size_t n = 0; n < count; ++n) text += shape.small(n);
  return text + shape.last(data);
}

// A text with a message behind its start whose text holds another, `depth`
// deep, each level with a yEnc and a uuencoded block and a header written
// out: every reading of a level holds every level below it. `data` stands
// as it is in the deepest text, behind a header written out.
inline std::string NestedBehind(size_t depth, const std::string& data) {
  std::string text = "Content-Type: text/plain\r\n\r\n" + data + "\r\n";
  for (size_t level = depth; level-- > 0;) {
    const std::string n = std::to_string(level);
    text = "note " + n + "\r\n=ybegin size=1 name=y" + n + "\r\na\r\nbegin 644 u" + n +
           "\r\n`\r\nend\r\nSubject: level " + n + "\r\nContent-Type: multipart/mixed; boundary=b" + n + "\r\n\r\n--b" +
           n + "\r\nContent-Type: text/plain\r\n\r\n" + text + "--b" + n + "--\r\n";
  }
  return "junk in front\r\n" + text;
}

// Each shape of `count` small blocks and a file of messages nested
// behind the starts of texts, with the data of their last block.
struct ShapeCase {
  std::string what;
  std::function<std::string(const std::string&)> text;
};
inline std::vector<ShapeCase> ShapeCases(size_t count) {
  std::vector<ShapeCase> cases;
  for (const Shape& shape : Shapes()) {
    cases.push_back({shape.label, [&shape, count](const std::string& data) { return ShapeText(shape, count, data); }});
  }
  cases.push_back(
      {"messages nested behind the starts of texts", [](const std::string& data) { return NestedBehind(24, data); }});
  return cases;
}

}  // namespace reading_shapes
