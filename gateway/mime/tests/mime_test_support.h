#pragma once
// Test helpers: a CBasicMailParser that records the parser's events, both as a
// flat event list and as the parts an analyzer would see.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_parser.h"
#include "gateway/mime/tests/binhex_text.h"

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
