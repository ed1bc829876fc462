// Reader of the updater configuration file.
#include "updater/frontend/updater_config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <map>

#include "updater/frontend/folder_rules.h"
#include "updater/frontend/ini_line.h"
#include "updater/frontend/temp_folders.h"
#include "updater/frontend/text_file.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/model/string.h"

namespace {

// LoadUpdaterConfig fills one UpdaterConfig in stages: defaults and a fresh run folder, then the
// file line by line through HandleKey, then the proxy rules and the final checks, which need all
// keys to be known. Each stage returns false on failure and leaves the reason in ErrorText. The
// value checks throw ConfigValueError instead, and the loader catches it and puts the line number
// in front. The run folder belongs to the config object and goes when the next one is made or the
// object is destroyed.
constexpr int kMaxTimeout = 100000;
// Equals 1073741824. One more shift would not fit a 32-bit int.
constexpr int kMaxTransferRate = 1 << 30;
constexpr int kMaxReportLevel = 10;

// Callers append file names directly to the result, as in OwnTempDir + "orvalle.log", so the path
// has to come back with its closing slash.
std::string Normalised(const std::string& path) {
  STRING expanded(path);
  ExpandPathTemplate(expanded, std::map<STRING, STRING>());
  return expanded;
}

// The folder must exist when the configuration is read. stat follows links, so a link to a folder
// is accepted as well.
std::string CheckDirectoryValue(const std::string& value) {
  struct stat st;
  if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ConfigValueError("path " + value + " is not an existing directory");
  }
  const std::string absolute = AbsolutePath(value);
  if (absolute.empty()) throw ConfigValueError("path " + value + " cannot be resolved");
  return Normalised(absolute);
}

// A source given as a plain folder is taken from where the run starts, like
// the folder options: read later as "smb://localhost/" + path, a relative
// one would name a folder below "/" and be retried for a quarter of an hour.
std::string SourceFolderValue(const std::string& value) {
  if (value.empty() || value.front() == '/' || value.find("://") != std::string::npos) return value;
  const std::string absolute = AbsolutePath(value);
  if (absolute.empty()) throw ConfigValueError("update server folder " + value + " cannot be resolved");
  return absolute;
}

void CheckReadableFile(const std::string& value) {
  if (::access(value.c_str(), R_OK) != 0) {
    throw ConfigValueError("Could not read file " + value + ": " + std::strerror(errno));
  }
}

// The post-update command runs as root, and the difference utility too: as
// root, neither the file naming them nor the utility may be changed by
// anyone else.
bool UnsafeForRoot(const std::string& path) {
  // The ownership rule applies to root alone. For any other user this returns false without
  // looking at the file.
  if (::geteuid() != 0) return false;
  struct stat st;
  // A file that cannot be examined is refused, not let through.
  if (::stat(path.c_str(), &st) != 0) return true;
  // With root as owner, mode 0644 passes, while 0664 is refused because the group write bit is
  // set.
  return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A deprecated key ends the load just as an unknown one does. Only the error text differs.
bool IsDeprecatedKey(const std::string& key) {
  return key == "ExtraWgetOptions" || key == "RandomServerOrder" || key == "ReloadApplication" ||
         key == "ShowExternalCmdOutput";
}

// Holds what can be judged only after the last line, since UseProxy and ProxyAddress may come in
// either order. useProxySet tells a UseProxy written in the file from the default, which is also
// true.
struct LoadState {
  std::string proxyAddress;
  bool useProxySet = false;
};

// Handles one key of a known section; false for an invalid or deprecated
// key, whose error text is then in ErrorText.
bool HandleKey(UpdaterConfig& config, LoadState& state, const std::string& section, const std::string& key,
               const std::string& value, const std::string& where) {
  // Unknown keys are ignored in "path" and "locale" but are errors in the "updater." sections
  // handled below. A section with any other name falls through to the end, and its keys are
  // ignored.
  if (section == "path") {
    if (key == "BasesPath") config.BasesPath = CheckDirectoryValue(value);
    return true;
  }
  if (section == "locale") {
    if (key == "DateFormat") config.DateFormat = value;
    if (key == "TimeFormat") config.TimeFormat = value;
    return true;
  }
  if (section == "updater.path") {
    if (key == "UploadPatchPath") {
      config.UploadPatchPath = CheckDirectoryValue(value);
    } else if (key == "BackUpPath") {
      config.BackUpPath = CheckDirectoryValue(value);
    } else if (key == "DiffUtilPath") {
      CheckReadableFile(value);
      config.DiffUtilPath = value;
    } else {
      config.ErrorText = where + " invalid key " + key;
      return false;
    }
    return true;
  }
  if (section == "updater.options") {
    if (key == "KeepSilent") {
      config.KeepSilent = ParseBoolValue(value);
    } else if (key == "UseUpdateServerUrl") {
      config.UseUpdateServerUrl = ParseBoolValue(value);
    } else if (key == "UseUpdateServerUrlOnly") {
      config.UseUpdateServerUrlOnly = ParseBoolValue(value);
    } else if (key == "PassiveFtp") {
      config.PassiveFtp = ParseBoolValue(value);
    } else if (key == "UseProxy") {
      config.UseProxy = ParseBoolValue(value);
      state.useProxySet = true;
    } else if (key == "PostUpdateCmd") {
      config.PostUpdateCmd = value;
    } else if (key == "UpdateServerUrl") {
      config.UpdateServerUrl = SourceFolderValue(value);
    } else if (key == "RegionSettings") {
      config.RegionSettings = value;
    } else if (key == "ConnectTimeout") {
      config.ConnectTimeout = ParseIntValue(value, 0, kMaxTimeout);
    } else if (key == "TransferMinRate") {
      config.TransferMinRate = ParseIntValue(value, 0, kMaxTransferRate);
    } else if (key == "TransferGraceTime") {
      config.TransferGraceTime = ParseIntValue(value, 1, kMaxTimeout);
    } else if (key == "TransferLowRate") {
      config.TransferLowRate = ParseIntValue(value, 0, kMaxTransferRate);
    } else if (key == "TransferLowRateTime") {
      config.TransferLowRateTime = ParseIntValue(value, 1, kMaxTimeout);
    } else if (key == "RunDeadline") {
      config.RunDeadline = ParseIntValue(value, 1, kMaxTimeout);
    } else if (key == "OwnerUser") {
      config.OwnerUser = value;
    } else if (key == "ProxyAddress") {
      // Only stored here. ApplyProxyRules takes it apart later, and only if the proxy is still on
      // after the whole file has been read.
      state.proxyAddress = value;
    } else if (IsDeprecatedKey(key)) {
      config.ErrorText = where + " deprecated key " + key;
      return false;
    } else {
      config.ErrorText = where + " invalid key " + key;
      return false;
    }
    return true;
  }
  if (section == "updater.report") {
    if (key == "Append") {
      config.Append = ParseBoolValue(value);
    } else if (key == "ReportFileName") {
      config.ReportFileName = value;
    } else if (key == "ReportLevel") {
      config.ReportLevel = ParseIntValue(value, 0, kMaxReportLevel);
    } else {
      config.ErrorText = where + " invalid key " + key;
      return false;
    }
  }
  return true;
}

// An address from the file wins over the http_proxy variable. With neither, a UseProxy set in the
// file is an error, while the default is quietly switched off and the run goes on without a proxy.
bool ApplyProxyRules(UpdaterConfig& config, const LoadState& state) {
  if (!config.UseProxy) return true;
  if (!state.proxyAddress.empty()) return ParseProxyAddress(config, state.proxyAddress);
  const char* env = std::getenv("http_proxy");
  if (env != nullptr && *env != '\0') return ParseProxyAddress(config, env);
  if (state.useProxySet) {
    config.ErrorText = "Config error: Proxy address not found neither in the config file or enviroment.";
    return false;
  }
  config.UseProxy = false;
  return true;
}

// Reports the first problem only. The test for an empty DiffUtilPath must come before
// UnsafeForRoot, which as root would fail on the empty path and blame the file's owner instead.
bool FinalChecks(UpdaterConfig& config) {
  if (config.BasesPath.empty()) {
    config.ErrorText = "Config error: Bases path not found";
  } else if (config.BackUpPath.empty()) {
    config.ErrorText = "Config error: Backup path not found";
  } else if (config.DiffUtilPath.empty()) {
    config.ErrorText = "Config error: Diff util path not found";
  } else if (config.UseUpdateServerUrl && config.UpdateServerUrl.empty()) {
    config.ErrorText = "Config error: Update server url is empty";
  } else if (UnsafeForRoot(config.DiffUtilPath)) {
    config.ErrorText =
        "Config error: diff utility " + config.DiffUtilPath + " must be owned by root and writable by no one else";
  } else {
    return true;
  }
  return false;
}

}  // namespace

// One object for the whole process, built on the first call. Its destructor runs at a normal exit
// and removes the run folder; a process killed by a signal leaves the folder behind.
UpdaterConfig& Configuration() {
  static UpdaterConfig config;
  return config;
}

namespace {
void RemoveOwnTempDir(const std::string& path) {
  // An empty path means that no run folder was made. The folder itself is removed only after
  // ClearDir has reported success.
  if (path.empty() || !ClearDir(path, nullptr)) return;
  RemoveFolderNoFollow(path);
}
}  // namespace

UpdaterConfig::~UpdaterConfig() { RemoveOwnTempDir(OwnTempDir); }

void RemoveDirRecursive(const std::string& path) {
  // An empty path would name the working folder.
  if (!path.empty()) ClearDir(path, nullptr);
}

bool CreateTempDir(UpdaterConfig& config, const std::string& given) {
  // The path as named, never a link's target: every folder on the way is
  // looked at without following a link (UntrustedTempFolder), so another
  // user's link cannot lead the run folder elsewhere.
  const std::string base = LexicalAbsolutePath(given);
  // access fails for a missing folder too, so this also covers existence. When the path could not
  // be made absolute, the message shows it as given.
  if (base.empty() || ::access(base.c_str(), R_OK | W_OK) != 0) {
    config.ErrorText = "Access failed to temp dir, " + (base.empty() ? given : base);
    return false;
  }
  if (std::string why = UntrustedTempFolder(base); !why.empty()) {
    config.ErrorText = why;
    return false;
  }
  RemoveDeadRunFolders(base);
  // mkdtemp requires the name to end in six X characters and replaces them in place, which is why
  // candidate is a writable string and holds the real folder name afterwards.
  std::string candidate = WithTrailingSlash(base) + kRunFolderPrefix + "XXXXXX";
  if (::mkdtemp(candidate.data()) == nullptr) {
    config.ErrorText = "Can't create temp path " + candidate;
    return false;
  }
  // One own folder at a time: the one of an earlier configuration load (an
  // earlier product) goes now.
  RemoveOwnTempDir(config.OwnTempDir);
  config.OwnTempDir = Normalised(candidate);
  MarkRunFolder(config.OwnTempDir);
  return true;
}

// The run folder is made before the other defaults because the default report file lies inside it.
// TempFolderRefused is set only when a folder given by the caller fails, not when the search
// through the environment does.
bool SetDefaultSettings(UpdaterConfig& config, const std::string& tempFolder) {
  config.TempFolderRefused = false;
  // A folder given with -t is the only one used: TMP, TEMP and /tmp are
  // not even looked at (another user may have filled /tmp).
  if (!tempFolder.empty()) {
    if (!CreateTempDir(config, tempFolder)) {
      config.TempFolderRefused = true;
      return false;
    }
  } else {
    std::string base = "/tmp";
    // TMP is tried before TEMP, and the first usable one wins. An unset variable gives an empty
    // name and is skipped, which leaves "/tmp" if neither fits.
    for (const char* name : {"TMP", "TEMP"}) {
      const char* value = std::getenv(name);
      // One others could change under root (not sticky, or reached through
      // a link) is passed by as one that cannot be written is.
      const std::string named = value != nullptr ? LexicalAbsolutePath(value) : std::string();
      if (!named.empty() && UntrustedTempFolder(named).empty() && ::access(named.c_str(), R_OK | W_OK) == 0) {
        base = named;
        break;
      }
    }
    if (!CreateTempDir(config, base)) return false;
  }
  config.LineNumber = 0;
  config.OsName = "Linux";
  config.DateFormat = "%d-%m-%Y";
  config.TimeFormat = "%H:%M:%S";
  config.ReportFileName = config.OwnTempDir + "orvalle.log";
  config.Append = true;
  config.ReportLevel = 4;
  config.KeepSilent = false;
  config.UseUpdateServerUrl = false;
  config.UseUpdateServerUrlOnly = true;
  // On by default so that http_proxy is honoured without any key in the file. ApplyProxyRules
  // turns it off again when no address is found.
  config.UseProxy = true;
  config.ConnectTimeout = 20;
  config.TransferMinRate = 8192;
  config.TransferGraceTime = 120;
  config.TransferLowRate = 1024;
  config.TransferLowRateTime = 60;
  config.RunDeadline = 600;
  config.OwnerUser = "zumuser";
  config.ProxyAuthorization = false;
  config.PassiveFtp = false;
  config.ProxyPasswordExposed = false;
  return true;
}

bool SplitHostPort(const std::string& address, std::string& host, int& port) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  const std::string digits = address.substr(colon + 1);
  char* end = nullptr;
  // strtol stops at the first character that is not a digit, so "3128/" still gives 3128. No
  // digits at all give 0, and an overflow gives the largest long; the range test refuses both.
  // Host and port are set only on success.
  long number = std::strtol(digits.c_str(), &end, 10);
  if (number <= 0 || number > 65535) return false;
  host = address.substr(0, colon);
  port = static_cast<int>(number);
  return true;
}

bool ParseProxyAddress(UpdaterConfig& config, std::string address) {
  if (address.rfind("http://", 0) == 0) address.erase(0, 7);
  // The password may hold "@": the host begins after the last one.
  const size_t colon = address.find(':');
  const size_t at = address.rfind('@');
  // For "user:p@ss@proxy:3128" the colon is at 4 and the last "@" at 9. The password is the 9 - 4
  // - 1 = 4 characters from 5, "p@ss", and erasing the first 10 leaves "proxy:3128" for
  // SplitHostPort.
  if (colon != std::string::npos && at != std::string::npos && at > colon) {
    config.ProxyAuthorization = true;
    config.ProxyUser = address.substr(0, colon);
    config.ProxyPassword = address.substr(colon + 1, at - colon - 1);
    address.erase(0, at + 1);
  }
  if (!SplitHostPort(address, config.ProxyHost, config.ProxyPort)) {
    config.ErrorText = "Config error in line " + std::to_string(config.LineNumber) + ": Bad proxy address " + address;
    return false;
  }
  config.UseProxy = true;
  return true;
}

bool LoadUpdaterConfig(UpdaterConfig& config, const std::string& path, const std::string& tempFolder) {
  const std::optional<std::string> text = ReadGivenFile(path);
  // Saved at once, because making the run folder below may change errno. The defaults are set even
  // when the file could not be read, so the report file name exists by the time the error is
  // returned.
  const int openError = errno;
  if (!SetDefaultSettings(config, tempFolder)) return false;
  if (!text) {
    config.ErrorText = ReadErrorText(openError);
    return false;
  }
  std::istringstream file(*text);
  if (UnsafeForRoot(path)) {
    config.ErrorText = "Config error: configuration file " + path +
                       " must be owned by root and writable by no one else (its post-update command runs as root)";
    return false;
  }
  LoadState state;
  std::string section;
  bool inSection = false;
  std::string line;
  while (std::getline(file, line)) {
    // Counts blank and skipped lines too, so the number in a message matches the line in the file.
    ++config.LineNumber;
    const std::string where = "Config error in line " + std::to_string(config.LineNumber) + ": ";
    IniLine parsed = ParseIniLine(line);
    if (parsed.kind == IniLine::kSkip) continue;
    if (parsed.kind == IniLine::kSection) {
      section = parsed.section;
      // A header with an empty name closes the current section, and a key after it is refused like
      // one before the first header.
      inSection = !section.empty();
      continue;
    }
    if (parsed.kind == IniLine::kMalformed) {
      config.ErrorText = where + "not a key=value pair";
      return false;
    }
    try {
      if (!inSection) throw ConfigValueError("key " + parsed.key + " belongs to no section");
      // A false result comes with ErrorText already complete. A thrown error lacks the line
      // prefix, which the handler below adds.
      if (!HandleKey(config, state, section, parsed.key, parsed.value, where)) return false;
    } catch (const ConfigValueError& error) {
      config.ErrorText = where + error.what();
      return false;
    }
  }
  if (!ApplyProxyRules(config, state)) return false;
  // Applies only when the address came from the file, since the file's mode says nothing about a
  // password taken from http_proxy. Mode 0644 sets the mark, 0640 does not.
  if (!config.ProxyPassword.empty() && !state.proxyAddress.empty()) {
    struct stat st;
    config.ProxyPasswordExposed = ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
  }
  return FinalChecks(config);
}
