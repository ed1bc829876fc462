// libFuzzer target: a base file and a base set list as the loader reads them,
// from bytes. The first input byte chooses which; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/bases/base_object.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/runtime/core.h"
#include "fuzz/engine/fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const FileBytes bytes(data + 1, data + size);
  if (data[0] & 1) {
    char line[512];
    size_t position = 0;
    while (read_set_line(line, int(1 + data[0] % sizeof line), bytes, &position) > 0) {
    }
    return 0;
  }
  ScanEngineCore& core = fuzz_core();
  BaseObject base;
  base_object_init(base);
  load_base_file(base, "fuzz.zeb", &bytes, core);
  base_object_destroy(base);
  return 0;
}
