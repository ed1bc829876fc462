// Copies of the build's programs in a folder every user may enter, for the
// tests that run a program as another user.
#pragma once

#include <string>
#include <string_view>

#include "common/testing/temp_folder.h"

// A private folder under the temporary folder that every user may enter and
// read (mode 0755), removed with its copies when the object ends. A test
// that runs a program as another user (the test program itself again, a tool
// of the build) runs a copy from here: the build and the tree may lie in a
// folder that user cannot enter (a clone in a home of mode 0700), and the
// kernel refuses to start a program there for that user.
class OpenCopies {
 public:
  OpenCopies();

  // Copies the file into the folder, readable and runnable by every user
  // (mode 0755), and returns the copy's path. Throws std::runtime_error when
  // the copy cannot be made.
  std::string Add(const std::string& path);
  // A copy of the running program (/proc/self/exe).
  std::string AddSelf();

  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};
