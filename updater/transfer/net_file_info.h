// netFileInfo: the network core's record of the current file, and the
// splitting of a request path into its name and relative path.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_writer.h"

struct netFileInfo {
  netFileInfo() = default;
  netFileInfo(const netFileInfo&) = delete;
  netFileInfo& operator=(const netFileInfo&) = delete;

  bool has_name = false;
  std::string name;
  std::string rpath;  // begins and ends with "/"
  std::string lpath;
  uint32_t rsize = 0;
  uint32_t lsize = 0;
  uint32_t rtime = 0;
  uint32_t ltime = 0;
  FileWriter file;      // the local file while a transfer writes it (is_open())
  bool opened = false;  // a transfer of this request opened the local file
};

// A remote time that says nothing (none given, or unreadable).
inline bool KnownTime(uint32_t time) { return time != 0 && time != 0xFFFFFFFFu; }

// Splits a request path into name and rpath. False for an empty name, "."
// or "..", or a control character, none of which may reach a command line or
// a local path.
bool SplitRequestPath(const std::string& path, std::string* name, std::string* rpath);
