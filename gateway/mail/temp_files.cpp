/*
 * Creates the process's private folder on first request and opens files exclusively, while a
 * producer numbers paths and remembers them so they can be unlinked together. A path is remembered
 * before its file is created, so a failed creation still leaves it on the list until RemoveFile or
 * RemoveAll.
 */
#include "gateway/mail/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
std::string MakePrivateFolder() {
  const char* base = getenv("TMP");
  if (!base || !*base) base = getenv("TEMP");
  if (!base || !*base) base = "/tmp";
  std::string pattern = std::string(base) + "/vestra.XXXXXX";
  // mkdtemp writes its chosen suffix over the six X's in place, so pattern itself becomes the
  // folder's path.
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

void RemovePrivateFolder() {
  // Succeeds only when empty: files someone still uses are never taken away.
  if (!PrivateTemporaryFolder().empty()) rmdir(PrivateTemporaryFolder().c_str());
}
}  // namespace

const std::string& PrivateTemporaryFolder() {
  // Never destroyed, so the exit handler may still read it.
  static const std::string* folder = [] {
    auto* made = new std::string(MakePrivateFolder());
    if (!made->empty()) atexit(RemovePrivateFolder);
    return made;
  }();
  return *folder;
}

int CreateTemporaryFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string CTemporaryFileProducer::MakeName(const std::string& prefix) {
  char number[16];
  // The width is a minimum: 7 gives "007" and 1000 gives "1000".
  snprintf(number, sizeof number, "%03u", counter_);
  std::string path = folder_.FilePath(prefix + number);
  paths_.push_back(path);
  ++counter_;
  return path;
}

int CTemporaryFileProducer::CreateFile(const std::string& prefix, std::string& path) {
  path = MakeName(prefix);
  return CreateTemporaryFile(path);
}

void CTemporaryFileProducer::RemoveFile(const std::string& path) {
  folder_.Unlink(path);
  std::erase(paths_, path);
}

void CTemporaryFileProducer::RemoveAll() {
  for (const auto& path : paths_) folder_.Unlink(path);
  paths_.clear();
  // Numbering restarts at 000, so later names can equal earlier ones.
  counter_ = 0;
}
