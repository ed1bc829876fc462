// MapStringVStringWrapper: ordered map of STRING to a list of STRING, keyed
// by component identifiers in the updater settings.
#pragma once

#include <map>
#include <vector>

#include "updater/model/string.h"

class MapStringVStringWrapper : public std::map<STRING, std::vector<STRING>> {
 public:
  MapStringVStringWrapper() = default;
  virtual ~MapStringVStringWrapper() = default;
  MapStringVStringWrapper(const MapStringVStringWrapper&) = default;
  MapStringVStringWrapper& operator=(const MapStringVStringWrapper&) = default;

  void Set(const STRING& key, const std::vector<STRING>& value) { (*this)[key] = value; }
};
