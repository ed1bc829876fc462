// The plain words and fix hints printed for a start that fails.
#include "gateway/daemon/startup_failure.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_open.h"
#include "common/unique_fd.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/startup_settings.h"

namespace {
// "user zumuser (uid 105)", or the uid alone when it has no name.
std::string ThisUser() {
  // The effective uid, because May() checks with the effective ids and the text must name the user
  // that was refused.
  const uid_t uid = geteuid();
  const passwd* entry = getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + id + ")" : id;
}

// The result starts with its own space so that callers can append it straight to a sentence. When
// stat fails it is empty, and the sentence simply ends without the detail.
std::string ModeAndOwner(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return std::string();
  char mode[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: an st_mode of
  // 040750 prints as 0750. Four octal digits and the end byte fit in the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const passwd* entry = getpwuid(st.st_uid);
  return std::string(" (mode ") + mode + ", owner " +
         (entry != nullptr ? std::string(entry->pw_name) : std::to_string(st.st_uid)) + ")";
}

// The daemon's effective ids are the owner user's while its real ids stay
// root's: every check is made with the effective ones.
bool May(const std::string& path, int mode) { return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// The first folder above `path` (itself excluded) that this process cannot
// enter, as a sentence; "" when it can enter them all.
std::string BlockedOnTheWay(const std::string& path) {
  // Starting at 1 passes over the root's own slash. For /var/log/a.log the loop checks /var, then
  // /var/log, and leaves a.log to the caller. Going from the top down names the blocking folder
  // nearest the root, since nothing below it can be reached anyway.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (May(folder, X_OK)) continue;
    if (errno == ENOENT) return folder + " does not exist";
    if (errno == ENOTDIR) return folder + " is not a folder";
    return "the folder " + folder + " exists but " + ThisUser() + " cannot enter it" + ModeAndOwner(folder) + ": " +
           std::strerror(errno);
  }
  return std::string();
}
}  // namespace

// The folders are tried first because open gives the same EACCES for a closed folder and for a
// closed file. Once they have all passed, a refusal can be laid on the file itself.
std::string WhyCannotRead(const std::string& path) {
  if (path.empty()) return "no file named";
  const std::string blocked = BlockedOnTheWay(path);
  if (!blocked.empty()) return blocked;
  // Opened as the files named in the configuration are read.
  const UniqueFd fd = OpenGivenFile(path);
  if (fd.ok()) return std::string();
  if (errno == EISDIR) return "it is a folder, not a file";
  return errno == EACCES ? ThisUser() + " may not read it" + ModeAndOwner(path) + ": " + std::strerror(errno)
                         : OpenErrorText(errno);
}

std::string WhyCannotEnter(const std::string& path, bool write) {
  if (path.empty()) return "no folder named";
  // The added slash makes the folder itself the last one checked: /a/b becomes /a/b/, which checks
  // /a and then /a/b. A missing or closed folder is therefore reported here, before the read and
  // write checks.
  const std::string blocked = BlockedOnTheWay(path + "/");
  if (!blocked.empty()) return blocked;
  // Entering a folder needs the execute permission, which has passed by now; listing its names
  // needs the read permission as well.
  if (!May(path, R_OK)) {
    return ThisUser() + " cannot list the folder " + path + ModeAndOwner(path) + ": " + std::strerror(errno);
  }
  if (write && !May(path, W_OK)) {
    return ThisUser() + " cannot write in the folder " + path + ModeAndOwner(path) + ": " + std::strerror(errno);
  }
  return std::string();
}

std::string WhyCannotAppend(const std::string& path) {
  if (path.empty()) return std::string();
  const std::string blocked = BlockedOnTheWay(path);
  if (!blocked.empty()) return blocked;
  // A trial open with the flags of an append, so a missing file counts as writable when it can be
  // created. The descriptor closes on return, but a file created this way stays.
  const UniqueFd fd = OpenGivenOutput(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd.ok()) return std::string();
  // Kept at once, because the May() and ModeAndOwner() calls below make system calls that can
  // overwrite errno.
  const int error = errno;
  const size_t slash = path.rfind('/');
  // /var/log/a.log gives /var/log. A file directly under the root, or a name without a slash,
  // gives "/" rather than an empty name.
  const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  // An existing file is blamed itself; for one that does not exist, the refusal came from the
  // folder it would be created in, so that folder's mode and owner are shown.
  const std::string where = May(path, F_OK) ? path : folder;
  return error == EACCES ? ThisUser() + " may not write " + where + ModeAndOwner(where) + ": " + std::strerror(error)
                         : OpenErrorText(error);
}

std::string StartupFailureText(int code, const std::string& message) {
  std::string text = "vestra (exit code " + std::to_string(code) + "): " + message;
  // A message that already ends in a full stop keeps just that one. The prefix makes text
  // non-empty, so back() is valid even for an empty message.
  if (text.back() != '.') text += '.';
  text += '\n';
  const char* hint = nullptr;
  switch (code) {
    case kExitConfigOpen:
      // Built in place because it includes the default path; the other hints are fixed texts and
      // go through the shared line at the end.
      text += "  Hint: give the configuration file with -c FILE (without -c the daemon reads ";
      text += kDefaultConfigFile;
      text += "); it is read after the owner change, as the owner user (-u).\n";
      break;
    case kExitConfigErrors:
      hint = "the log names each error with its line.";
      break;
    case kExitLogStart:
      hint = "LogFilename must name a file the owner user (-u) may append to, in a folder it can enter.";
      break;
    case kExitEngineStart:
      hint =
          "the engine processes run as the owner user (-u) and work in a folder they make under TMP, TEMP or /tmp: "
          "that user must be able to enter and write it.";
      break;
    case kExitBases:
      hint = "BasesPath must name a folder of bases that the owner user (-u) can enter and read.";
      break;
    case kExitListen:
      hint = "another program listens on that address, or the address is not one of this machine's.";
      break;
    case kExitCritical:
      hint = "the log holds the lines before this one.";
      break;
    // Other codes get the first line without a hint.
    default:
      break;
  }
  if (hint != nullptr) text += std::string("  Hint: ") + hint + "\n";
  return text;
}
