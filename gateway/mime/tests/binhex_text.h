#pragma once
// BinHex 4.0 texts for the tests of its readers (the gateway's decoder and
// the mail-format module's).
#include <string>

// BinHex 4.0 text of an already run-packed stream: its six-bit characters
// in lines of 64 between ":" and ":", behind the comment line.
inline std::string BinHexText(const std::string& stream) {
  static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string characters;
  unsigned bits = 0;
  int count = 0;
  for (const char c : stream) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    for (count += 8; count >= 6; count -= 6) characters += kAlphabet[(bits >> (count - 6)) & 63];
  }
  if (count > 0) characters += kAlphabet[(bits << (6 - count)) & 63];
  std::string text = "(This file must be converted with BinHex 4.0)\n:";
  for (size_t i = 0; i < characters.size(); i += 64)
    text += characters.substr(i, 64) + (i + 64 < characters.size() ? "\n" : "");
  return text + ":\n";
}

// The BinHex 4.0 text of a file: its header (CRCs left zero, which no
// reader of ours checks), data fork and resource fork, a 0x90 escaped.
inline std::string BinHexFile(const std::string& name, const std::string& data, const std::string& resource = "") {
  const auto big_endian = [](size_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
  };
  std::string stream = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "TEXTttxt" +
                       std::string(2, '\0') + big_endian(data.size()) + big_endian(resource.size()) +
                       std::string(2, '\0') + data + std::string(2, '\0') + resource + std::string(2, '\0');
  std::string packed;
  for (const char c : stream) {
    packed += c;
    if (static_cast<unsigned char>(c) == 0x90) packed += '\0';
  }
  return BinHexText(packed);
}
