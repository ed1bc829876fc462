// The backup, quarantine and archive copies with their head lines.
#include "gateway/compose/message_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "common/file_open.h"
#include "common/file_writer.h"

namespace {

// Head lines carry addresses from outside; a line break in one would forge
// another head line.
std::string Head(const message_copy_t& request) {
  std::string head = "MAIL FROM: " + ReplaceLineBreaks(request.sender) + "\n";
  head += "RCPT TO:";
  for (size_t i = 0; i < request.recipients.size(); ++i) {
    head += i == 0 ? " " : ", ";
    head += ReplaceLineBreaks(request.recipients[i]);
  }
  head += "\n";
  if (request.kind == kCopyBackup || request.kind == kCopyQuarantine)
    head += "DIAGNOSIS: " + ReplaceLineBreaks(request.diagnosis) + "\n";
  head += "\n";
  return head;
}

void LogCopy(const message_copy_t& request, const std::string& path) {
  const char* format = nullptr;
  LogChannel channel = kLogChannelSystem;
  switch (request.kind) {
    case kCopyBackup:
      format = "%s: BACKUP: Message stored in backup, file: %s.";
      channel = kLogChannelMessage;
      break;
    case kCopyQuarantine:
      format = "%s: QUARANTINE: Message stored in quarantine, file: %s.";
      channel = kLogChannelMessage;
      break;
    case kCopyIncomingArchive:
      format = "%s: BACKUP: Incoming message stored in archive, file: %s.";
      break;
    case kCopyOutgoingArchive:
      format = "%s: BACKUP: Outgoing message stored in archive, file: %s.";
      break;
    default:
      return;
  }
  LogMessage(kLogNotice, channel, format, request.id.c_str(), path.c_str());
}

}  // namespace

std::string MessageCopyPath(const message_copy_t& request) {
  std::string folder = request.folder;
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder + "/" + (request.file_name.empty() ? request.id : request.file_name);
}

bool WriteMessageCopy(const message_copy_t& request, std::string* reason) {
  const auto fail = [reason](const char* step) {
    if (reason != nullptr) *reason = std::string(step) + ": " + OpenErrorText(errno);
    return false;
  };
  if (request.folder.empty()) {
    if (reason != nullptr) *reason = "no folder is set";
    return false;
  }
  const std::string path = MessageCopyPath(request);
  // Without waiting: a FIFO under the data file's name must not hold the
  // worker.
  const UniqueFd data = OpenFile(request.data_file, O_RDONLY);
  if (!data.ok()) return fail("cannot open the message");
  // Nor one in the folder, and a link placed there must not send the copy
  // elsewhere.
  FileWriter copy;
  if (!copy.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) return fail("cannot create the file");
  copy.Write(Head(request));
  copy.CopyFrom(data.get());
  if (!copy.Close()) {
    unlink(path.c_str());
    errno = copy.Error();
    return fail("cannot write the file");
  }
  LogCopy(request, path);
  return true;
}
