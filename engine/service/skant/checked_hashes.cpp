// The checked-hashes hook: its folder from the environment and its lines.
#include "engine/service/skant/checked_hashes.h"

#include <fcntl.h>

#include <cstdlib>

#include "common/file_open.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

std::string CheckedHashesFolder() {
  const char* folder = std::getenv(kCheckedHashesVariable);
  // A std::string must not be built from a null pointer, so an unset variable is turned into empty
  // text here.
  return folder == nullptr ? std::string() : std::string(folder);
}

std::string HashLine(skant::Sha256& hash) {
  uint8_t digest[32];
  hash.Final(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  // The high half of each byte comes first: 0x3f gives '3', then 'f'. The 32 bytes make 64 digits,
  // 65 characters with the line end.
  for (const uint8_t byte : digest) {
    line += kHex[byte >> 4];
    line += kHex[byte & 15];
  }
  return line + "\n";
}

void AppendHashLine(const std::string& folder, const std::string& line) {
  const std::string list = folder + "/checked";
  const UniqueFd out = OpenFile(list, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (out.ok()) WriteAll(out.get(), line);
}
