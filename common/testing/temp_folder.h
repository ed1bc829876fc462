// A private folder for one test: made with mkdtemp (mode 0700) under TMPDIR
// or /tmp, and removed with everything in it when the object ends.
#pragma once

#include <string>
#include <string_view>

class TempFolder {
 public:
  // prefix names the folder ("<prefix>.XXXXXX") so a folder left behind by a
  // killed test shows whose it was. Throws std::runtime_error when the folder
  // cannot be made: a test must never go on writing into an empty path.
  explicit TempFolder(std::string_view prefix = "vestra-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Without a trailing slash.
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Removes path and, when it is a folder, everything below it. A symbolic link
// is removed itself and never followed, so a test that plants one cannot make
// the clean-up reach outside; a folder the test made read-only is opened up
// for its owner first. Returns false when something could not be removed.
bool RemoveTree(const std::string& path);
