// libFuzzer target of the base-source reader and the base writer: any text
// gives a base file or a SourceError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/basebuild/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const basebuild::BaseFile file = basebuild::read_source(
        text, "fuzz.base", [](const std::string& name) { return basebuild::Bytes(name.begin(), name.end()); });
    basebuild::build(file);
  } catch (const basebuild::SourceError&) {
  }
  return 0;
}
