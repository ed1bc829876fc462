// The product list "applications.setup": one section per installed product
// with its id, version, updater configuration file and display name.
#pragma once

#include <string>
#include <vector>

#include "updater/frontend/installed_product.h"

inline constexpr const char* kProductListPath = "/var/db/zum/applications.setup";

struct InstallInfo {
  int LineNumber = 0;
  std::string ErrorText;                   // why the last load failed
  std::vector<InstalledProduct> Products;  // in file order
};

// The product list an installed orvalle reads: relativeToProgram, taken from
// the folder of the running program (where "cmake --install" put the list),
// when that file exists and nobody but root or this user may write it; else
// kProductListPath. refused, when given, receives why a list that is there
// was not taken.
std::string DefaultProductListPath(const std::string& relativeToProgram, std::string* refused = nullptr);

// True when the file was read without error and names at least one product.
bool LoadInstallInfo(InstallInfo& info, const std::string& path);
