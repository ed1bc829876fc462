#pragma once
// Temporary files of a task: names handed out in one folder and remembered,
// so that everything made for one message goes in one call.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/queue/dir.h"

// Creates a new file at `path` for writing, refusing an existing name or a
// symbolic link (O_EXCL | O_NOFOLLOW), mode 0600. -1 on failure.
int CreateTemporaryFile(const std::string& path);

// The account the engine processes check part files as, when it is not this
// process's own: a daemon that stays root lets that account through its part
// folders and gives it the files it hands over, which the account could not
// read otherwise. Set once at start, before any thread exists.
void SetEngineFileOwner(uid_t uid, gid_t gid);
// A part folder: others may pass through it (mode 0711) but neither list nor
// change it, so nobody can put a name of their own there. A file handed to
// the engine: given to its account. Both true when no account is set or the
// change worked.
bool OpenFolderToEngineUser(const std::string& folder);
bool GiveToEngineUser(const std::string& file);

class CTemporaryFileProducer {
 public:
  CTemporaryFileProducer() = default;
  CTemporaryFileProducer(const CTemporaryFileProducer&) = delete;
  CTemporaryFileProducer& operator=(const CTemporaryFileProducer&) = delete;
  // Forgets the names; the files stay.
  virtual ~CTemporaryFileProducer() = default;

  void SetFolder(const std::string& folder) {
    folder_.SetPath(folder);
    kept_.clear();
  }
  // With a folder of the task's own: up to `limit` files that RemoveFile and
  // RemoveAll would remove are kept instead, their content punched out (no
  // byte of it stays, the size does), and the same name made again takes
  // the file that is there. A task that makes the same few files for every
  // message then makes no new inode (on some file systems each new one costs
  // more the more were freed in the last minutes). Writers of such files
  // use TempFileWriter (temp_file_writer.h).
  void KeepFilesForReuse(size_t limit) { reuse_limit_ = limit; }
  // folder + "/" + prefix + the counter (at least three digits); remembered.
  std::string MakeName(const std::string& prefix);
  // MakeName and CreateTemporaryFile in one (a kept file is opened as it
  // is instead): the descriptor, or -1.
  int CreateFile(const std::string& prefix, std::string& path);
  void RemoveFile(const std::string& path);
  void RemoveAll();

 private:
  // Empties and keeps a file this producer made; false when it was not kept.
  bool KeepForReuse(const std::string& path);

  std::vector<std::string> paths_;
  std::vector<std::string> kept_;
  size_t reuse_limit_ = 0;
  uint32_t counter_ = 0;
  CDir folder_;
};
