#pragma once
// Temporary files of a task: names handed out in one folder and remembered,
// so that everything made for one message goes in one call.
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/mail/dir.h"

// The daemon's private temporary folder: made once per process with mkdtemp
// (mode 0700) under $TMP, else $TEMP, else /tmp. Empty when it cannot be made.
const std::string& PrivateTemporaryFolder();

// Creates a new file at `path` for writing, refusing an existing name or a
// symbolic link (O_EXCL | O_NOFOLLOW), mode 0600. -1 on failure.
int CreateTemporaryFile(const std::string& path);

class CTemporaryFileProducer {
 public:
  CTemporaryFileProducer() = default;
  CTemporaryFileProducer(const CTemporaryFileProducer&) = delete;
  CTemporaryFileProducer& operator=(const CTemporaryFileProducer&) = delete;
  // Forgets the names; the files stay.
  virtual ~CTemporaryFileProducer() = default;

  void SetFolder(const std::string& folder) { folder_.SetPath(folder); }
  // folder + "/" + prefix + the counter (at least three digits); remembered.
  std::string MakeName(const std::string& prefix);
  // MakeName and CreateTemporaryFile in one: the descriptor, or -1.
  int CreateFile(const std::string& prefix, std::string& path);
  void RemoveFile(const std::string& path);
  void RemoveAll();

 private:
  std::vector<std::string> paths_;
  uint32_t counter_ = 0;
  CDir folder_;
};
