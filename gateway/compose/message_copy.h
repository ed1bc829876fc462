#pragma once
// Copies of queued messages kept outside the queue (backup, quarantine and
// the two archives), each with a short head naming its envelope. The daemon
// never reads a copy back.
#include <cstdint>
#include <string>
#include <vector>

// What a copy is for; the values are those of the daemon's copy requests.
enum MessageCopyKind : int32_t {
  kCopyBackup = 0,
  kCopyQuarantine = 1,
  kCopyIncomingArchive = 2,
  kCopyOutgoingArchive = 3,
};

struct message_copy_t {
  MessageCopyKind kind = kCopyBackup;
  std::string diagnosis;  // DIAGNOSIS line of backup and quarantine copies
  std::string data_file;  // path of the data file in the queue
  std::string folder;     // target folder
  std::string id;         // envelope id: the first word of the log line
  std::string sender;     // without angle brackets, empty for the null sender
  std::vector<std::string> recipients;
  std::string file_name;  // the copy's name in the folder; empty: the id
};

// The copy's path: the folder without one trailing "/" or "\", "/", the
// file name (the id when no file name is given).
std::string MessageCopyPath(const message_copy_t& request);

// Writes the head and the data file's bytes; true when the copy was written
// and logged, false (nothing logged, no partial copy left) when the folder is
// empty or either file cannot be opened, read or written; reason, when given,
// then says which step failed and why. A link at the copy's path is refused.
bool WriteMessageCopy(const message_copy_t& request, std::string* reason = nullptr);
