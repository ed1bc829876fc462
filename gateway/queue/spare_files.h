#pragma once
// Files of one queue folder kept for reuse under names that no scan lists,
// so that a new data or envelope file takes an inode that is already there.
//
// Why: a relay makes and removes a few files for every message. On some file
// systems (ext4 without a journal) a new inode is looked for past every one
// freed in the last minutes, under the folder's lock, so the cost of each new
// file grows with the mail relayed before it. A file given back here is
// renamed to "~s" and a number (a work name: recovery removes it, no state
// scan lists it) and handed out again instead of a new one.
//
// Spares never hold mail: a data file is emptied before it is kept, an
// envelope file keeps only the text of an envelope that is gone. Those not
// taken again within a few seconds, and all of them once the queue holds no
// envelope, are removed, so an idle queue has no spare files.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class SpareFiles {
 public:
  // A spare unused this long is removed at the next Trim.
  static constexpr int64_t kIdleMs = 2000;

  SpareFiles() = default;
  SpareFiles(const SpareFiles&) = delete;
  SpareFiles& operator=(const SpareFiles&) = delete;
  // Removes the spares still kept.
  ~SpareFiles() { Clear(); }

  // How many spares are kept at most (0: none, the default).
  void SetLimit(size_t limit);

  // Renames the file at `path` to a spare name in its folder, emptying it
  // first when `empty` is set. False when it was not kept (no room, or a
  // step failed): the file is then where it was and the caller removes it.
  bool Keep(const std::string& path, bool empty);
  // The path of a spare in `folder`, now the caller's (the pool forgets
  // it), or nothing.
  std::optional<std::string> Take(const std::string& folder);
  enum class Taken {
    kYes,        // `path` is now a spare (its old text is still in it: the
                 // caller truncates when it opens it)
    kNone,       // no spare in that folder
    kNameTaken,  // a file already has the name; the spare is gone
    kFailed,     // the rename failed (errno); the spare is gone
  };
  // Renames a spare of the folder of `path` to `path`, never replacing a
  // file there.
  Taken TakeAs(const std::string& path);

  // Removes the spares unused for kIdleMs (all of them with `all`).
  void Trim(bool all = false);
  void Clear() { Trim(true); }

 private:
  struct Spare {
    std::string path;
    int64_t kept_ms;
  };

  std::mutex lock_;
  std::deque<Spare> spares_;
  size_t limit_ = 0;
  uint64_t next_ = 0;
};
