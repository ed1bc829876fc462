// The scripted engine's file reads and writes.
#include "gateway/analysis/tests/analysis_test_support.h"

#include <fstream>
#include <sstream>

std::string ScriptedEngine::Read(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ScriptedEngine::Write(const std::string& path, const std::string& text) {
  // The temporary stream closes with this statement, so the text is written out before returning.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
