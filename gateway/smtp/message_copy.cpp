/*
 * Stores a message as a file of its own: a short text head built from the request, then the bytes
 * of the request's data file. The target path is made from the folder and id, the head is written
 * first, and the data follows in blocks. The request's kind decides both whether the head has a
 * diagnosis line and which log line reports the copy.
 */
#include "gateway/smtp/message_copy.h"

#include <cstdio>
#include <memory>

#include "gateway/core/log.h"

namespace {

constexpr size_t kBlock = 4096;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Head lines carry addresses from outside; a line break in one would forge
// another head line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

std::string Head(const message_copy_t& request) {
  std::string head = "MAIL FROM: " + OneLine(request.sender) + "\n";
  head += "RCPT TO:";
  for (size_t i = 0; i < request.recipients.size(); ++i) {
    head += i == 0 ? " " : ", ";
    head += OneLine(request.recipients[i]);
  }
  head += "\n";
  // Kinds 0 and 1 are backup and quarantine, as in LogCopy; archive copies get no diagnosis.
  if (request.kind == 0 || request.kind == 1) head += "DIAGNOSIS: " + OneLine(request.diagnosis) + "\n";
  head += "\n";
  return head;
}

void LogCopy(const message_copy_t& request, const std::string& path) {
  const char* format = nullptr;
  int channel = 1;
  switch (request.kind) {
    case 0: format = "%s: BACKUP: Message stored in backup, file: %s."; channel = 0; break;
    case 1: format = "%s: BACKUP: Message stored in quarantine, file: %s."; channel = 0; break;
    case 2: format = "%s: BACKUP: Incoming message stored in archive, file: %s."; break;
    case 3: format = "%s: BACKUP: Outgoing message stored in archive, file: %s."; break;
    default: return;
  }
  LogMessage(4, channel, format, request.id.c_str(), path.c_str());
}

}  // namespace

std::string MessageCopyPath(const message_copy_t& request) {
  std::string folder = request.folder;
  // One trailing separator is dropped, so "/copies/" and "/copies" give the same path; "/" becomes
  // empty and still yields "/" plus the id.
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder + "/" + request.id;
}

bool WriteMessageCopy(const message_copy_t& request) {
  const std::string path = MessageCopyPath(request);
  File copy(fopen(path.c_str(), "wb"));
  File data(fopen(request.data_file.c_str(), "rb"));
  if (!copy || !data) return false;
  const std::string head = Head(request);
  fwrite(head.data(), 1, head.size(), copy.get());
  char block[kBlock];
  for (;;) {
    const size_t got = fread(block, 1, sizeof block, data.get());
    if (got > 0) fwrite(block, 1, got, copy.get());
    // A short block ends the loop: 8192 bytes take two full reads and a third that returns 0.
    if (got < sizeof block) break;
  }
  // Closing flushes the buffered output before the log names the file.
  copy.reset();
  data.reset();
  LogCopy(request, path);
  return true;
}
