// MapStringStringWrapper: ordered map of STRING to STRING; the folder-variable
// map, keyed by whole tokens such as "%Folder%".
#pragma once

#include <map>

#include "updater/model/string.h"

class MapStringStringWrapper : public std::map<STRING, STRING> {
 public:
  MapStringStringWrapper() = default;
  virtual ~MapStringStringWrapper() = default;
  MapStringStringWrapper(const MapStringStringWrapper&) = default;
  MapStringStringWrapper& operator=(const MapStringStringWrapper&) = default;

  // The key maps to a copy of value afterwards, replacing what it held.
  void Set(const STRING& key, const STRING& value) { (*this)[key] = value; }
};
