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
  bool ProxyAuthorization = false;
  std::string ProxyUser;
  std::string ProxyPassword;  // never logged
  bool PassiveFtp = false;
  // The last file loaded gave a proxy password and others may read it.
  bool ProxyPasswordExposed = false;
};

// The process's one configuration record.
UpdaterConfig& Configuration();

// Reads the file into the record; false with ErrorText on the first error.
bool LoadUpdaterConfig(UpdaterConfig& config, const std::string& path);
// Applies the defaults and makes a new own temporary folder.
bool SetDefaultSettings(UpdaterConfig& config);
// Makes a new own temporary folder (mkdtemp, mode 0700) under base.
bool CreateTempDir(UpdaterConfig& config, const std::string& base);
// Deletes everything below the folder, by descriptors (ClearDir); the
// folder itself stays.
void RemoveDirRecursive(const std::string& path);
bool ParseProxyAddress(UpdaterConfig& config, std::string address);
bool SplitHostPort(const std::string& address, std::string& host, int& port);
