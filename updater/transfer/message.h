// Message: one report of the update engine or the transfer layer to the
// front end: a stage that starts or ends, or download progress.
#pragma once

#include <string>

enum MessageType : int {
  kMessageStageStart = 0,
  kMessageStageEnd = 1,  // the code is the stage's result
  kMessageProgress = 2,  // a byte count before the progress filter, percent after
};

class Message {
 public:
  Message() = default;
  Message(int type, int code, std::string text = {}) : type_(type), code_(code), text_(std::move(text)) {}
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  virtual ~Message() = default;

  int GetType() const { return type_; }
  int GetCode() const { return code_; }
  const std::string& GetText() const { return text_; }

 private:
  int type_ = 0;
  int code_ = 0;
  std::string text_;
};
