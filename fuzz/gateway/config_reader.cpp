// The configuration reader and every validator behind the gateway's sections,
// over an arbitrary configuration file, and the helper's reader of its
// listening addresses over the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gateway/config/ini_file_reader.h"
#include "gateway/config/interceptor_config.h"
#include "gateway/config/listen_on_config.h"
#include "common/testing/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file each input is written to, removed with its folder when the
  // fuzzer exits.
  static const TempFolder folder;
  static const std::string path = folder / "vestra.conf";
  if (folder.path().empty()) std::abort();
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
  // The privileged helper reads the same file for its listening addresses
  // alone; it must take no other address from it than the full load does.
  ListenOnConfig listen;
  listen.SetHostLookup([](const std::string&, uint32_t&) { return false; });
  CIniFileReader again(path);
  if (listen.Load(again) == 0) {
    for (const sockaddr_in& address : listen.ListenOn) {
      if (address.sin_family != AF_INET) std::abort();
    }
  }
  return 0;
}
