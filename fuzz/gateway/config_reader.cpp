// The configuration reader and every validator behind the gateway's sections,
// over an arbitrary configuration file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gateway/config/ini_file_reader.h"
#include "gateway/config/interceptor_config.h"

namespace {
// The file each input is written to, removed when the fuzzer exits.
struct ConfigFile {
  ConfigFile() {
    char name[] = "/tmp/vestra-fuzz-conf-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    path = name;
  }
  ~ConfigFile() { unlink(path.c_str()); }
  std::string path;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ConfigFile config_file;
  const std::string& path = config_file.path;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  CSMTPInterceptorConfig config;
  CIniFileReader reader(path);
  try {
    config.Load(reader);
  } catch (const std::exception&) {
    // A wrong action word ends the load by design (the daemon exits 30).
  }
  return 0;
}
