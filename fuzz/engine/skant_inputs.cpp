// Outside input of the checked-objects cache and of network mode under
// libFuzzer: database files, files to fingerprint, and daemon reply lines.
// The first byte picks which.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/file/process_temp_folder.h"
#include "common/fd_io.h"
#include "engine/service/network/remote_reply.h"
#include "engine/service/skant/file_fingerprint.h"
#include "engine/service/skant/sfdb.h"
#include "engine/service/skant/skanter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder picks the branch: a first byte of 5 gives 2, the reply lines. The byte is then
  // skipped, so data[0] below is the input's second byte.
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    static const std::string db = zumio::PrivateTempFolder() + "/fuzz.db";
    // The path is shared by all runs in the process, so O_TRUNC is what drops the previous input's
    // bytes.
    const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WriteAll(fd, data, size);
    ::close(fd);
    skant::SfdbPtr handle;
    if (skant::sfdb_open(db, Skant::kRecordSize, Skant::kDatabaseFormat, &handle) == skant::kSfdbOk) {
      const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      // Zeroed because the lookup's result is ignored and the record is written back either way.
      Skant::CleanRecord value{};
      skant::sfdb_find_key(handle.get(), key, &value, Skant::kRecordSize);
      skant::sfdb_put(handle.get(), key, &value, Skant::kRecordSize);
      skant::sfdb_close(std::move(handle));
    }
  } else if (mode == 1) {
    const int fd = ::memfd_create("fuzz", 0);
    WriteAll(fd, data, size);
    // The size test comes first since nothing may be left after the mode byte.
    skant::FingerprintFile file{fd, static_cast<int64_t>(size), size > 0 && data[0] == '[' ? "desktop.ini" : "f"};
    uint8_t key[skant::kFingerprintSize];
    skant::file_fingerprint(file, key, sizeof key, nullptr, 0, 0);
    ::close(fd);
  } else {
    const std::string text(reinterpret_cast<const char*>(data), size);
    remote::RemoteResult result;
    remote::CheckGreeting(text);
    size_t start = 0;
    // With <=, empty text still feeds one empty line, and "a\n" feeds "a", then "" at start 2,
    // where substr is still valid.
    while (start <= text.size()) {
      const size_t end = text.find('\n', start);
      // Only the newline is cut; a preceding carriage return stays in the line.
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (remote::FeedScanLine(line, true, &result) != 0) break;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return 0;
}
