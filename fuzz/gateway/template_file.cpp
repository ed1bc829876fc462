// The reader of template files that the daemon's configuration and tplverify
// share, over an arbitrary file: it takes every byte or says why it refuses
// them (empty, a NUL with its line, no text outside comments and tags), and
// the check of tplverify and of a reload judges what it took.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/testing/temp_folder.h"
#include "template/check.h"
#include "template/template_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file each input is written to, removed with its folder when the
  // fuzzer exits.
  static const TempFolder folder;
  static const std::string path = folder / "t.tpl";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const vorn::template_file read = vorn::read_template_file(path);
  const size_t nul = bytes.find('\0');
  if (read.ok()) {
    // Taken whole, byte for byte, only when nothing refuses it.
    if (read.text != bytes || bytes.empty() || nul != std::string::npos) std::abort();
    vorn::template_error(read.text);
    return 0;
  }
  if (!read.text.empty() || read.why().empty()) std::abort();
  if (read.fault == vorn::template_file_fault::empty && !bytes.empty()) std::abort();
  if (read.fault == vorn::template_file_fault::nul) {
    // The line of the first NUL, counted from 1.
    size_t line = 1;
    for (size_t i = 0; i < nul; ++i) line += bytes[i] == '\n' ? 1 : 0;
    if (nul == std::string::npos || read.line != line) std::abort();
  }
  return 0;
}
