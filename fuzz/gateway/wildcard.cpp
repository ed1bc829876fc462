// Wildcard masks: the input is a mask and a text separated by the first NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "template/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  std::string mask = input.substr(0, split);
  std::string text = input.substr(split + 1);
  if (vorn::wildcard_match(text, mask) == vorn::wildcard_mismatch(text, mask)) std::abort();
  return 0;
}
