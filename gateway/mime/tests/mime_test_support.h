#pragma once
// Test helpers: a CBasicMailParser that records the parser's events, both as a
// flat event list and as the parts an analyzer would see.
#include <sstream>
#include <string>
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
  // The body as readers that read its header on read it
  // (OtherReadersBodyStarts), with read_on set.
  std::string read_on_body;
  bool read_on = false;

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
  }
  void BodyLine(const std::string& line) override {
    events.push_back("BodyLine:" + line);
    for (const char c : line) {
      if (c == '\r') continue;
      if (c == '\n') current_.body += '\r';
      current_.body += c;
    }
  }
  void EndMessage(const std::string& line, int kind, bool malformed) override {
    events.push_back("EndMessage:" + line + "|" + std::to_string(kind) + (malformed ? "|malformed" : ""));
    current_.end_line = line;
    current_.kind = kind;
    current_.malformed = malformed;
    if (current_.read_on) current_.read_on_body = current_.body.substr(read_on_from_);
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
  void OtherReadersBodyStarts() override {
    events.push_back("OtherReadersBodyStarts");
    current_.read_on = true;
    read_on_from_ = current_.body.size();
  }

 private:
  std::string header_;
  RecordedPart current_;
  size_t read_on_from_ = 0;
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
