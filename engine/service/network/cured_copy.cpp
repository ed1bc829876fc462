// CuredCopy: a remote daemon's cured copy in a private file, kept only when
// its MD5 matches.
#include "engine/service/network/cured_copy.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/core/file/process_temp_folder.h"
#include "common/fd_io.h"
#include "common/path.h"
#include "engine/service/network/remote_reply.h"

namespace remote {
namespace {

std::string HexUpper(const uint8_t digest[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    out += two;
  }
  return out;
}

}  // namespace

CuredCopy::~CuredCopy() { Discard(); }

// An earlier copy is dropped first, so the object owns at most one temporary file. The members are
// set only once the new file is open; a failure leaves it inactive, with no path.
uint32_t CuredCopy::Begin(int64_t size, const std::string& md5) {
  Discard();
  // Made with O_EXCL in the private folder: no name another user can guess
  // or prepare.
  const std::string& folder = zumio::PrivateTempFolder();
  if (folder.empty()) return kCuredCopyFailed;
  std::string pattern = folder + "/qxXXXXXX";
  // mkostemp writes the real name over the X's in place, so pattern is afterwards the path that
  // ReplaceFile and Discard need.
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file.ok()) return kCuredCopyFailed;
  file_ = std::move(file);
  path_ = pattern;
  announced_ = md5;
  md5_ = skant::Md5();
  left_ = size;
  return 0;
}

// The digest and the count advance before the write, so after a failure they are ahead of the file
// and the copy can only be discarded.
uint32_t CuredCopy::Take(const char* data, size_t length) {
  if (!file_.ok()) return kCuredCopyFailed;
  md5_.Update(data, length);
  left_ -= static_cast<int64_t>(length);
  return WriteAll(file_.get(), data, length) ? 0 : kCuredCopyFailed;
}

// Checks the bytes that passed through Take, without reading the file again, and does not look at
// left_: call it once left() is 0. The announced digits may be in either case.
uint32_t CuredCopy::Verify() const {
  uint8_t digest[16];
  md5_.Final(digest);
  return ::strcasecmp(HexUpper(digest).c_str(), announced_.c_str()) == 0 ? 0 : kCuredDigestMismatch;
}

uint32_t CuredCopy::ReplaceFile(const std::string& target) const { return ReplaceWithCuredCopy(path_, target); }

// Harmless to repeat: with no path nothing is unlinked. ReplaceFile opens the copy by its path, so
// it has to come before this.
void CuredCopy::Discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  file_.reset();
  left_ = 0;
}

uint32_t ReplaceWithCuredCopy(const std::string& cured, const std::string& target) {
  // The new file is made beside the target because rename cannot cross file systems.
  std::string pattern = FolderOf(target) + "/.cured.XXXXXX";
  UniqueFd in(::open(cured.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!in.ok() || !out.ok()) {
    if (out.ok()) ::unlink(pattern.c_str());
    return kCuredCopyFailed;
  }
  struct stat st {};
  // mkostemp creates the file with mode 0600, and the rename would pass that on to the target; the
  // old permission bits are copied over, with setuid, setgid and sticky.
  if (::stat(target.c_str(), &st) == 0) ::fchmod(out.get(), st.st_mode & 07777);
  bool ok = CopyAll(in.get(), out.get()) >= 0;
  // The data is synced before the rename, so the target's name does not come to stand for bytes
  // still unwritten. Each step runs only if the one before it succeeded.
  ok = ok && ::fsync(out.get()) == 0 && ::rename(pattern.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok ? 0 : kCuredCopyFailed;
}

}  // namespace remote
