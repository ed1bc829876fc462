// InstalledProduct: one product section of the product list.
#pragma once

#include <string>

struct InstalledProduct {
  int ID = 0;
  std::string VERSION;
  std::string DEFAULTCONFIG;  // path of the product's updater configuration file
  std::string NAME;           // display name
};
