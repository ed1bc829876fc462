#include "gateway/queue/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
struct EngineFileOwner {
  bool set = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

EngineFileOwner& EngineOwner() {
  static EngineFileOwner owner;
  return owner;
}

std::string MakePrivateFolder() {
  const char* base = getenv("TMP");
  if (!base || !*base) base = getenv("TEMP");
  if (!base || !*base) base = "/tmp";
  std::string pattern = std::string(base) + "/vestra.XXXXXX";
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

void SetEngineFileOwner(uid_t uid, gid_t gid) { EngineOwner() = {true, uid, gid}; }

bool OpenFolderToEngineUser(const std::string& folder) {
  return !EngineOwner().set || chmod(folder.c_str(), 0711) == 0;
}

bool GiveToEngineUser(const std::string& file) {
  const EngineFileOwner& owner = EngineOwner();
  return !owner.set || lchown(file.c_str(), owner.uid, owner.gid) == 0;
}

int CreateTemporaryFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string CTemporaryFileProducer::MakeName(const std::string& prefix) {
  char number[16];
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
  counter_ = 0;
}
