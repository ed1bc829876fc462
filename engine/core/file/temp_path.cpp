// The engine's temporary folder and names, full path names, and the memory
// limit of its temporary files.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/core/file/file_layer.h"
#include "engine/core/file/process_temp_folder.h"

namespace zumio {
namespace {

// Picks the base folder for temporary files, builds and registers temporary names, copies paths
// and sets the memory limit. GetTempFileName creates no file: it adds a node to the process's
// manager, with a memory file if there is room. LoadMemoryLimit feeds the same manager, so it
// affects names made after it.
uint32_t g_name_counter = 1;

bool Usable(const char* folder) { return folder != nullptr && *folder != '\0' && ::access(folder, R_OK | W_OK) == 0; }

}  // namespace

const char* ChooseTempBase() {
  if (const char* tmp = std::getenv("TMP"); Usable(tmp)) return tmp;
  if (const char* temp = std::getenv("TEMP"); Usable(temp)) return temp;
  // The fallback is returned without the access test that the two variables must pass.
  return "/tmp";
}

uint32_t GetTempPath(uint32_t size, char* buffer) {
  const std::string& folder = CurrentTempFolder();
  if (folder.empty()) return 0;
  auto length = static_cast<uint32_t>(folder.size());
  // A short buffer is left untouched and the needed size, terminator included, is returned: a
  // folder of 8 characters gives 9 for size 8, but is copied and gives 8 for size 9.
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return length;
}

uint32_t GetTempFileName(const char* folder, const char* prefix, uint32_t number, char* out, size_t size) {
  if (out == nullptr || size == 0) return number;
  out[0] = '\0';
  if (folder == nullptr || prefix == nullptr) return number;
  int n = std::snprintf(out, size, "%s/%s%x%x%04x.tmp", folder, prefix, g_name_counter++,
                        static_cast<unsigned>(::getpid()), static_cast<unsigned>(std::rand()));
  // A name that was cut off is discarded whole, as it could match another file.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return number;
  }
  TTempFileManager& manager = TempFileManager();
  TFileNode* node = new (std::nothrow) TFileNode;
  if (node == nullptr) return number;
  try {
    // The path is set before the memory file is made, so an empty path below means that the name
    // itself could not be stored.
    node->path = out;
    if (manager.CanKeepInMemory()) node->memory = std::make_unique<TMemFile>(&manager);
  } catch (const std::bad_alloc&) {
    // Without a memory file the node lives on disk from its first open.
  }
  if (node->path.empty()) {
    delete node;
    return number;
  }
  manager.AddNode(node);
  return number;
}

// Copies the path as given, without resolving relative parts, and cuts it to size - 1 characters.
// name_part points into the buffer, not into path.
uint32_t GetFullPathName(const char* path, uint32_t size, char* buffer, char** name_part) {
  if (path == nullptr || buffer == nullptr || size == 0) return 0;
  size_t length = std::strlen(path);
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  if (name_part != nullptr) {
    char* slash = std::strrchr(buffer, '/');
    *name_part = slash != nullptr ? slash + 1 : buffer;
  }
  return static_cast<uint32_t>(length);
}

int LoadMemoryLimit() {
  // The limit is a signed 32-bit byte count: larger figures are clamped, not
  // wrapped into a small or negative one.
  constexpr int64_t kMaxLimit = INT32_MAX;
  if (const char* value = std::getenv("ZUMMAXMEMFILES")) {
    const long long kilobytes = std::strtoll(value, nullptr, 10);
    if (kilobytes > 0) {
      // The comparison comes before the multiplication: 2097151 KB still fits, 2097152 is clamped.
      // SetLimit ignores 32 KB or less, so 33 is the smallest value that takes effect.
      TempFileManager().SetLimit(static_cast<int32_t>(kilobytes > kMaxLimit / 1024 ? kMaxLimit : kilobytes * 1024));
    }
    // A variable that is set but not positive keeps the current limit; physical memory is not
    // consulted.
    return 1;
  }
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size >= 1024) {
    const uint64_t bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    TempFileManager().SetLimit(static_cast<int32_t>(bytes > uint64_t(kMaxLimit) ? kMaxLimit : int64_t(bytes)));
  }
  return 1;
}

const char* StrRChr(const char* text, int c) { return std::strrchr(text, c); }

uint32_t LowMemRead(uint32_t, uint32_t, void*, uint32_t) { return 0; }
uint32_t LowMemWrite(uint32_t) { return 0; }
uint32_t LowMemSize() { return 0; }
uint32_t LowMemBase() { return 0; }
uint32_t LowMemPageCount() { return 0; }
uint32_t LowMemFlags() { return 0; }
uint32_t LowMemUnused() { return 0; }

}  // namespace zumio
