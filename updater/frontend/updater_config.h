// UpdaterConfig: a product's updater configuration file, read into one
// process-wide record with its defaults, and the updater's own temporary
// folder, which the record removes when it is destroyed.
#pragma once

#include <string>

struct UpdaterConfig {
  UpdaterConfig() = default;
  UpdaterConfig(const UpdaterConfig&) = delete;
  UpdaterConfig& operator=(const UpdaterConfig&) = delete;
  // Removes OwnTempDir with its contents.
  ~UpdaterConfig();

  int LineNumber = 0;
  std::string ErrorText;
  std::string OsName;
  std::string BasesPath;   // ends with "/"
  std::string OwnTempDir;  // ends with "/"
  std::string UploadPatchPath;
  std::string BackUpPath;
  std::string DiffUtilPath;
  std::string DateFormat;
  std::string TimeFormat;
  std::string ReportFileName;
  bool Append = true;
  int ReportLevel = 0;
  bool KeepSilent = false;
  bool UseUpdateServerUrl = false;
  bool UseUpdateServerUrlOnly = false;
  std::string PostUpdateCmd;
  std::string UpdateServerUrl;
  std::string RegionSettings;
  bool UseProxy = false;
  std::string ProxyHost;
  int ProxyPort = 0;
  int ConnectTimeout = 0;
  int TransferMinRate = 8192;   // bytes per second every transfer must reach
  int TransferGraceTime = 120;  // seconds every transfer gets besides its size
  // A transfer that stays below TransferLowRate bytes per second (0: none)
  // for TransferLowRateTime seconds is cut.
  int TransferLowRate = 1024;
  int TransferLowRateTime = 60;
  int RunDeadline = 600;  // seconds the whole run may take, from the program's start
  // The user the daemon reads the bases as (its owner user, -u); the new set
  // is checked as that user. Empty: as the run's own user.
  std::string OwnerUser = "zumuser";
  bool ProxyAuthorization = false;
  std::string ProxyUser;
  std::string ProxyPassword;  // never logged
  bool PassiveFtp = false;
  // The last file loaded gave a proxy password and others may read it.
  bool ProxyPasswordExposed = false;
  // The last load failed on the temporary folder given to it (-t).
  bool TempFolderRefused = false;
};

// The process's one configuration record.
UpdaterConfig& Configuration();

// Reads the file into the record; false with ErrorText on the first error.
// The own temporary folder is made first, in tempFolder when one is given
// (-t), else in TMP, TEMP or /tmp.
bool LoadUpdaterConfig(UpdaterConfig& config, const std::string& path, const std::string& tempFolder = "");
// Applies the defaults and makes a new own temporary folder, as above.
bool SetDefaultSettings(UpdaterConfig& config, const std::string& tempFolder = "");
// Makes a new own temporary folder (mkdtemp, mode 0700) under base, which is
// taken as named (its links are not followed) and must pass
// UntrustedTempFolder.
bool CreateTempDir(UpdaterConfig& config, const std::string& base);
// Deletes everything below the folder, by descriptors (ClearDir); the
// folder itself stays. An empty path (no own folder was made) is nothing.
void RemoveDirRecursive(const std::string& path);
bool ParseProxyAddress(UpdaterConfig& config, std::string address);
bool SplitHostPort(const std::string& address, std::string& host, int& port);
