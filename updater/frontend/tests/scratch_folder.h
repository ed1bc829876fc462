// The private test folder and the whole-file helpers the front-end tests
// share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/temp_folder.h"

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
