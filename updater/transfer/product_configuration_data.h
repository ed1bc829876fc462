// ProductConfigurationData: the installed product as the update engine reads
// it, handed out by ProductConfiguration::Get.
#pragma once

#include <utility>
#include <vector>

#include "updater/model/map_string_string.h"
#include "updater/model/product_configuration.h"
#include "updater/model/string.h"

struct ProductConfigurationData {
  STRING BasesPath;                                   // the bases folder; "updcfg.xml" and "sites.xml" lie in it
  STRING Language;                                    // matched against an entry's "LocLang"
  STRING ProductVersion;                              // matched against "FromAppVersion"
  std::vector<std::pair<STRING, STRING>> Components;  // installed component and its version
  MapStringStringWrapper Folders;                     // "%BaseFolder%", "%Folder%", "%PatchFolder%" and their folders
  STRING OsName;
  STRING OsVersion;
  // The component whose files the bases are: only a description with an
  // entry of it (or of no component) is the bases' description. Empty: any.
  STRING BasesComponent;
};
