// UpdaterSettingsData: the updater settings of one product, as
// UpdaterSettings::Get hands them out. The engine may change the record; the
// change lives as long as the settings object.
#pragma once

#include <array>

#include "updater/model/map_string_vstring.h"
#include "updater/model/string.h"

// Index into UpdateFileKinds and RetranslationFileKinds.
enum UpdateFileKind : int {
  kFileKindUploadOnly = 0,
  kFileKindBases = 1,
  kFileKindCodeAndPatches = 2,
  kFileKindAll = 3,
};

struct UpdaterSettingsData {
  STRING BackUpPath;          // the reserve folder
  STRING TempPath;            // the updater's own temporary folder
  bool UseSitesList = false;  // true: the update sites; false: UpdateServerUrl alone
  STRING RegionSettings;
  bool UseProxy = false;
  bool ProxyFromSystem = false;
  STRING ProxyHost;
  int ProxyPort = 0;  // handed on as 16 bits
  bool ProxyAuthorization = false;
  STRING ProxyUser;
  STRING ProxyPassword;  // never logged
  bool PassiveFtp = false;
  STRING UpdateServerUrl;
  bool Retranslation = false;  // a mirror run is asked for
  STRING RetranslationPath;    // the mirror folder
  int ConnectTimeout = 0;      // seconds
  // Every transfer's deadline: TransferGraceTime seconds plus its size at
  // TransferMinRate bytes per second (0: size adds nothing).
  int TransferMinRate = 8192;
  int TransferGraceTime = 120;
  // A transfer below TransferLowRate bytes per second (0: none) for
  // TransferLowRateTime seconds is cut.
  int TransferLowRate = 1024;
  int TransferLowRateTime = 60;
  // The user the daemon reads the bases as: a new set is opened as that user
  // before it is installed. Empty: as the run's own user.
  STRING OwnerUser;
  int ReportLevel = 0;  // 0 to 10
  bool AllowSystemRestart = false;
  bool AllowPatches = false;
  STRING DiffUtilPath;  // the program that applies difference files
  bool FallBackToSites = false;
  std::array<bool, 4> UpdateFileKinds{};  // by UpdateFileKind
  std::array<bool, 4> RetranslationFileKinds{};
  bool RetranslateProductOnly = false;
  MapStringVStringWrapper Components;    // component id -> texts
  MapStringVStringWrapper Applications;  // application id -> texts
};
