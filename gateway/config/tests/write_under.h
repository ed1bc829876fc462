#pragma once
// Files and folders made below a test's private folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_folder.h"

// Writes a file below the folder, with the folders above it, and returns its
// full path.
inline std::string WriteUnder(const TempFolder& folder, const std::string& name, const std::string& text) {
  const std::string full = folder / name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

inline std::string MakeDirUnder(const TempFolder& folder, const std::string& name) {
  const std::string full = folder / name;
  std::filesystem::create_directories(full);
  return full;
}
