// The updater's file operations made relative to the folder of a path,
// reached one folder at a time without following a link.
#include "updater/model/no_follow.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Splits a path with OpenEntry into an open parent folder and a last name, then makes one system
// call relative to that folder, so the parents are not looked up by path again. The PathEntry must
// live until that call returns, because it holds the folder's descriptor. CreateTemporaryIn
// instead takes a folder the caller has already opened.
constexpr size_t kRandomPart = 6;
constexpr int kTemporaryTries = 100;

char RandomCharacter(unsigned value) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The size less one leaves out the terminating null, giving 62 characters: 255 % 62 is 7, which
  // picks 'H'.
  return kAlphabet[value % (sizeof kAlphabet - 1)];
}

std::string RandomPart() {
  unsigned char bytes[kRandomPart] = {};
  // GRND_NONBLOCK fails rather than waits when the pool is not ready; a short result also falls
  // back, and every byte is then overwritten.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's pool the clock still varies from try to try;
    // O_EXCL keeps a repeated name from doing harm.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
    }
  }
  std::string part;
  for (unsigned char byte : bytes) part += RandomCharacter(byte);
  return part;
}

}  // namespace

bool StatNoFollow(std::string_view path, struct stat* st) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::fstatat(entry.folder.get(), entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd OpenNoFollow(std::string_view path, int flags, mode_t mode) {
  const PathEntry entry = OpenEntry(path);
  if (!entry.ok()) return UniqueFd();
  return OpenFileAt(entry.folder.get(), entry.name.c_str(), flags, mode);
}

const char* SpecialFileKind(std::string_view path) {
  struct stat st {};
  // Null also covers a failed stat, so it does not prove that the path exists.
  return StatNoFollow(path, &st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) ? FileKindText(st.st_mode) : nullptr;
}

const char* RefusalText(std::string_view path, int error) {
  const char* kind = RefusedKind(error);
  // Other refusals get a second look at the path, which may have changed since the error; kind
  // remains the answer when that look finds nothing special.
  if (kind == nullptr || error == EISDIR) return kind;
  const char* now = SpecialFileKind(path);
  return now != nullptr ? now : kind;
}

bool UnlinkNoFollow(std::string_view path) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::unlinkat(entry.folder.get(), entry.name.c_str(), 0) == 0;
}

bool RemoveFolderNoFollow(std::string_view path) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR) == 0;
}

bool MakeFolderNoFollow(std::string_view path, mode_t mode) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::mkdirat(entry.folder.get(), entry.name.c_str(), mode) == 0;
}

UniqueFd CreateTemporaryIn(int folder, std::string_view prefix, std::string* name) {
  // Only a taken name is worth another try; any other error ends the loop at once. The name is
  // written only on success.
  for (int i = 0; i < kTemporaryTries; ++i) {
    std::string candidate = std::string(prefix) + RandomPart();
    UniqueFd fd = OpenFileAt(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd.ok()) {
      *name = std::move(candidate);
      return fd;
    }
    // The name is taken, by whatever stands there.
    if (errno != EEXIST && RefusedKind(errno) == nullptr) break;
  }
  return UniqueFd();
}
