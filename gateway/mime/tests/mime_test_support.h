#pragma once
// Test helpers: a CBasicMailParser that records the parser's events, both as a
// flat event list and as the parts an analyzer would see.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_parser.h"

struct RecordedPart {
  MimeParameters parameters;
  std::string header;  // header lines before the body, as delivered
  std::string body;    // body lines, line ends written as CR LF like the analyzer
  std::string end_line;
  int kind = -1;
  bool malformed = false;
  std::string reason;  // MalformedReason's text, sent before a malformed end
  // What other readers read as parts of their own in the body
  // (OtherReadersPartStarts and OtherReadersPartBreak): the header they
  // read it with (empty: the part's own parameters, or none at all), and
  // its body, line ends written as CR LF.
  struct OtherReading {
    std::string header;
    std::string body;
    bool own_parameters = false;
    bool operator==(const OtherReading&) const = default;
  };
  std::vector<OtherReading> others;

  std::string First(const std::string& key) const {
    const std::string* value = FirstMimeParameter(parameters, key);
    return value != nullptr ? *value : std::string();
  }
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> values;
    for (auto [it, end] = parameters.equal_range(key); it != end; ++it) values.push_back(it->second);
    return values;
  }
};

class RecordingParser : public CBasicMailParser {
 public:
  std::vector<std::string> events;
  std::vector<RecordedPart> parts;
  std::string boundary;

  void BeginMessage() override { events.push_back("BeginMessage"); }
  void FinishMessage() override { events.push_back("FinishMessage"); }
  void HeaderLine(const std::string& line) override {
    events.push_back("HeaderLine:" + line);
    header_ += line;
  }
  void BeginBody(MimeParameters& parameters) override {
    std::string text = "BeginBody:";
    for (const auto& [key, value] : parameters) text += key + "=" + value + ";";
    events.push_back(text);
    current_ = RecordedPart{};
    current_.parameters = parameters;
    current_.header = std::move(header_);
    header_.clear();
    open_.clear();
    broken_ = opens_after_line_ = false;
  }
  void BodyLine(const std::string& line) override {
    events.push_back("BodyLine:" + line);
    for (const char c : line) {
      if (c == '\r') continue;
      if (c == '\n') current_.body += '\r';
      current_.body += c;
    }
    BodyLineRecorded();
  }
  void EndMessage(const std::string& line, int kind, bool malformed) override {
    events.push_back("EndMessage:" + line + "|" + std::to_string(kind) + (malformed ? "|malformed" : ""));
    current_.end_line = line;
    current_.kind = kind;
    current_.malformed = malformed;
    EndOthers();
    parts.push_back(current_);
    current_ = RecordedPart{};
  }
  void SetBoundary(const std::string& value) override {
    events.push_back("SetBoundary:" + value);
    boundary = value;
  }
  void SetMessageId(const std::string& value) override { events.push_back("SetMessageId:" + value); }
  void EndNested() override { events.push_back("EndNested"); }
  void MalformedReason(const char* reason) override { current_.reason = reason; }
  void OtherReadersPartStarts(const std::string& header) override {
    events.push_back("OtherReadersPartStarts:" + header);
    open_.push_back({current_.others.size(), current_.body.size()});
    current_.others.push_back({header, {}, false});
  }
  void OtherReadersPartBreak(bool opens) override {
    events.push_back(std::string("OtherReadersPartBreak:") + (opens ? "opens" : "closes"));
    EndOthers();
    if (!broken_) {
      current_.others.push_back({{}, current_.body, true});
      broken_ = true;
    }
    opens_after_line_ = opens;
  }

 private:
  void EndOthers() {
    for (const auto& [index, from] : open_) current_.others[index].body = current_.body.substr(from);
    open_.clear();
  }
  void BodyLineRecorded() {
    if (!opens_after_line_) return;
    opens_after_line_ = false;
    open_.push_back({current_.others.size(), current_.body.size()});
    current_.others.push_back({});
  }

  std::string header_;
  RecordedPart current_;
  std::vector<std::pair<size_t, size_t>> open_;  // other readings with no end yet: index, where they start
  bool broken_ = false;
  bool opens_after_line_ = false;
};

inline RecordingParser ParseText(const std::string& message) {
  RecordingParser recorder;
  std::istringstream input(message);
  ParseMimeMessage(recorder, input);
  return recorder;
}

// Decodes text with the codec of encoding; the text itself when there is none.
inline std::string DecodeOrRaw(const std::string& encoding, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  try {
    CMimeDecoder::Decode(encoding, input, output);
  } catch (CMimeDecoder::mime_error_t) {
    return text;
  }
  return output.str();
}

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
