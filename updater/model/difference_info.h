// DifferenceInfo: a difference file of an update entry and the older file it
// applies to; OsVersions: an operating system an entry is meant for.
#pragma once

#include <vector>

#include "updater/model/string.h"

struct DifferenceFile {
  STRING Filename;
  STRING FileSign;
  int FileSize = 0;  // 0 until read
  STRING FileDate;

  bool operator==(const DifferenceFile& other) const {
    return Filename == other.Filename && FileSign == other.FileSign && FileSize == other.FileSize &&
           FileDate == other.FileDate;
  }
};

struct DifferenceInfo {
  DifferenceFile FromFile;  // the older file; an empty name means the entry's own
  DifferenceFile DiffFile;  // the difference that turns it into the entry's file

  bool operator==(const DifferenceInfo& other) const {
    return FromFile == other.FromFile && DiffFile == other.DiffFile;
  }
};

struct OsVersions {
  STRING Name;
  std::vector<STRING> Versions;
};
