// LocalFile: the updater's handle on one file by path, and the folder helpers
// beside it. Every failure is logged once (level 9) and returned; nothing throws.
// Every path is opened one folder at a time, none of them and not the file
// itself through a symbolic link (no_follow.h): the updater runs as root over
// folders others may write.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "updater/model/log.h"
#include "updater/model/string.h"

// The request code of "Cancel operation?" (the callbacks' cancel request,
// 169); the wait for a child sends it between polls and ignores the answer.
inline constexpr int kChildWaitRequest = 169;

// Bounds of a child program (0: none): the size of any file it writes, its
// processor time, and the time it may run, after which it is killed with
// everything it started.
struct ChildLimits {
  unsigned long long fileBytes = 0;
  unsigned cpuSeconds = 0;
  unsigned wallSeconds = 0;
};

class LocalFile {
 public:
  // Modes of Create.
  enum CreateMode {
    kCreateReadWrite = 0,  // created when missing, not truncated
    kCreateAppend = 1,     // the file must exist
    kCreateReadOnly = 2,
  };

  LocalFile(const STRING& path, Log* log);
  virtual ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  bool Create(int mode);
  bool Open();
  bool Close();
  bool Write(const void* data, int len);
  // Bytes read, 0 at the end or when not open, -1 on a read error.
  int Read(void* buffer, int size);
  // Size of the open file, or of the path; 0 when it cannot be had.
  unsigned GetSize();
  bool Unlink();
  // True when the path exists, is no symbolic link, and may be read.
  bool Exists() const;
  // Copies into target, or into target/<base name> when target is a folder.
  // The copy keeps the source's permission bits; a short or failed write
  // (full disk) fails the copy.
  bool CopyTo(const STRING& target);
  // Runs this file with exactly args (args[0] is the program's first
  // argument) and env, and waits for that child. True only for a normal exit
  // with status 0. `callbacks` is anything with OnRequest(int); it is asked
  // kChildWaitRequest between polls.
  template <class Callbacks>
  bool ExecuteAndWait(Callbacks* callbacks, const std::vector<STRING>* args, const std::vector<STRING>* env,
                      const ChildLimits& limits = ChildLimits()) {
    std::function<void()> poll;
    if (callbacks != nullptr) poll = [callbacks] { callbacks->OnRequest(kChildWaitRequest); };
    return Execute(poll, args, env, limits);
  }
  // Makes the file executable (0750) and starts it without waiting.
  bool ExecutePatch();

  const STRING& GetPath() const { return path_; }
  bool IsOpen() const { return open_; }

 private:
  bool Execute(const std::function<void()>& poll, const std::vector<STRING>* args, const std::vector<STRING>* env,
               const ChildLimits& limits);
  void Fail(const char* unit, const char* text) const;

  STRING path_;
  bool open_ = false;
  int fd_ = -1;
  Log* log_;
};

// Turns a path template into a folder path in place: backslashes become
// slashes, "%Name%" components are looked up whole (falling back to
// "%Folder%", else dropped), runs of slashes collapse (except "://"), and the
// result ends with "/". An empty path stays empty. Always true.
bool ExpandPathTemplate(STRING& path, const std::map<STRING, STRING>& folders, Log* log = nullptr);

// Splits at any of the separators; inner empty pieces are kept, an empty
// last piece is not.
void SplitString(const STRING& text, std::vector<STRING>& out, const STRING& separators);

// Creates the folder and its missing parents (mode 0755); false when a link
// stands on the way.
bool MakeDirs(const STRING& path, Log* log);

// Lists the tree below dir (which ends with "/"): a folder comes before its
// content, in readdir order. Symbolic links are listed, never entered.
bool ListDir(const STRING& dir, std::vector<STRING>& out, Log* log, bool withDirs);

// Removes everything below dir, deepest first, by descriptors (EmptyFolder);
// dir itself stays, and so does its entry named keep (when given). A
// symbolic link is removed, never followed.
bool ClearDir(const STRING& dir, Log* log, const char* keep = nullptr);

// The folder in a reserve folder that held the run locks of runs not made
// as root before they were kept in the bases folder (run_lock.h): a
// rollback, which empties the reserve folder, keeps it, for a run of an
// earlier version may still hold a lock there.
inline constexpr const char* kReserveLockFolder = ".orvalle-locks";
