/*
 * Stores a copy of a message in a folder as one file: a short text head with the envelope's
 * addresses, an empty line, then the bytes of the data file unchanged. WriteMessageCopy opens the
 * source before it creates the copy, so an unreadable message leaves no file behind. Once the copy
 * exists, a failure at a later step removes it again. The log line is written last, after the
 * close has succeeded, so it names only complete copies.
 */
#include "gateway/analysis/message_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "common/unique_fd.h"
#include "gateway/queue/durable_file.h"

namespace {

constexpr size_t kBlock = 4096;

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
    // A copy of another kind is still written, just without a log line.
    default:
      return;
  }
  LogMessage(kLogNotice, channel, format, request.id.c_str(), path.c_str());
}

}  // namespace

std::string MessageCopyPath(const message_copy_t& request) {
  std::string folder = request.folder;
  // One trailing separator is dropped: "/var/q/" with the id "A1" gives "/var/q/A1", and "/" gives
  // "/A1".
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder + "/" + (request.file_name.empty() ? request.id : request.file_name);
}

bool WriteMessageCopy(const message_copy_t& request, std::string* reason) {
  // Reads errno when called, so it must directly follow the step that failed.
  const auto fail = [reason](const char* step) {
    if (reason != nullptr) *reason = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  if (request.folder.empty()) {
    if (reason != nullptr) *reason = "no folder is set";
    return false;
  }
  const std::string path = MessageCopyPath(request);
  // Without waiting: a FIFO under the data file's name must not hold the
  // worker.
  UniqueFd data_fd = OpenRegularFile(request.data_file);
  UniqueFile data(data_fd.ok() ? fdopen(data_fd.get(), "rb") : nullptr);
  if (!data) return fail("cannot open the message");
  // The stream owns the descriptor from here; without the release it would be closed twice.
  data_fd.release();
  // O_NOFOLLOW: a link placed in the folder must not send the copy elsewhere.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create the file");
  UniqueFile copy(fdopen(fd, "wb"));
  // No stream took the descriptor over, so it is closed by hand; the empty file is removed below.
  if (!copy) close(fd);
  bool ok = copy != nullptr;
  if (ok) {
    const std::string head = Head(request);
    ok = fwrite(head.data(), 1, head.size(), copy.get()) == head.size();
  }
  char block[kBlock];
  while (ok) {
    const size_t got = fread(block, 1, sizeof block, data.get());
    ok = fwrite(block, 1, got, copy.get()) == got;
    // A short read is the end or an error, which ferror tells apart afterwards. A message of 4096
    // bytes takes a second read of 0 bytes.
    if (got < sizeof block) break;
  }
  ok = ok && !ferror(data.get()) && !ferror(copy.get());
  // The close writes what stdio still buffers: its result counts too.
  if (copy && fclose(copy.release()) != 0) ok = false;
  if (!ok) {
    // unlink may change errno, and the reason must name the first failure.
    const int error = errno;
    unlink(path.c_str());
    errno = error;
    return fail("cannot write the file");
  }
  LogCopy(request, path);
  return true;
}
