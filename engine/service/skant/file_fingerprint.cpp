// The checked-objects fingerprint of a file: a SHA-256 over its name and
// bytes, taken only for the kinds of file its head shows.
#include "engine/service/skant/file_fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd_io.h"
#include "engine/service/skant/sfdb_codes.h"
#include "engine/service/skant/sha256.h"

namespace skant {
namespace {

constexpr size_t kHeadSize = 4096;
// Names are cut to this many bytes before hashing, so names that differ only later give the same
// name part.
constexpr size_t kNameLimit = 766;

// Built byte by byte, so the value is little-endian on any host and p needs no alignment.
uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Word32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads up to length bytes at offset; -1 on an error.
ssize_t ReadAt(int fd, int64_t offset, uint8_t* buffer, size_t length) {
  return ReadAllAt(fd, buffer, length, static_cast<uint64_t>(offset));
}

// ASCII letters only, whatever the locale, so the same name gives the same key in each process;
// other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// "[version]" at the start of a line, then a "signature" line whose value is
// "$...$", within the first bytes of a small text file.
bool SetupInformationText(const uint8_t* head, size_t read) {
  // At least 16 bytes are needed, which also keeps read - 16 below from wrapping. The word 0xFEFF
  // is the UTF-16 byte order mark; such text is not searched.
  if (read <= 15 || Word16(head) == 0xFEFF) return false;
  const uint8_t first = head[0];
  if (first != ' ' && first != '\t' && first != '\n' && first != '\r' && first != ';' && first != '[') return false;
  const size_t limit = read - 16;
  if (limit > 256) {
    int controls = 0;
    for (size_t i = 0; i < 256; ++i) {
      // Counts control characters other than tab to carriage return (0x09 to 0x0D); more than 10
      // in the first 256 bytes are taken as binary data.
      if (head[i] < 0x20 && (head[i] < '\t' || head[i] > '\r')) ++controls;
    }
    if (controls > 10) return false;
  }
  std::string text(reinterpret_cast<const char*>(head), limit);
  std::transform(text.begin(), text.end(), text.begin(), Lower);
  size_t at = 0;
  for (;;) {
    at = text.find("[version]", at);
    if (at == std::string::npos) return false;
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') break;
    // Found in the middle of a line, as in "x[version]": the search goes on one byte later.
    ++at;
  }
  size_t line = text.find_first_of("\r\n", at);
  // Each pass starts at a line break, skips blank lines and indentation, and compares what
  // follows; since p is then past the break, the next search moves forward.
  while (line != std::string::npos && line < text.size()) {
    size_t p = line;
    while (p < text.size() && (text[p] == '\r' || text[p] == '\n' || text[p] == ' ' || text[p] == '\t')) ++p;
    if (text.compare(p, 9, "signature") == 0) {
      p += 9;
      auto skip_blanks = [&] {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
      };
      skip_blanks();
      // From here the first line beginning with "signature" decides, and later ones are not tried.
      // For example, signature = "$abc$" passes when a line break follows within the searched
      // text; without the second "$" on that line it fails.
      if (p >= text.size() || text[p] != '=') return false;
      ++p;
      skip_blanks();
      if (p < text.size() && text[p] == '"') ++p;
      if (p >= text.size() || text[p] != '$') return false;
      const size_t end = text.find_first_of("\r\n", p);
      const size_t close = text.find('$', p + 1);
      if (close == std::string::npos || (end != std::string::npos && close > end)) return false;
      p = close + 1;
      if (p < text.size() && text[p] == '"') ++p;
      skip_blanks();
      return p < text.size() && (text[p] == '\r' || text[p] == '\n');
    }
    line = text.find_first_of("\r\n", p);
  }
  return false;
}

}  // namespace

bool FingerprintFormatKnown(const uint8_t* head, size_t read, int64_t size, const std::string& name, uint32_t flags) {
  const uint32_t word = read >= 4 ? Word32(head) : 0;
  if (read >= 64 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) return true;
  // Here read must equal size, so the whole file has to lie in the head.
  if (read >= 4 && word == 0x0000004C && static_cast<int64_t>(read) == size && size > 103 &&
      Word32(head + 4) == 0x00021401)
    return true;
  if (read >= 12 && word == 0x00000100) return true;
  if (read > 51 && std::memcmp(head,
                               "\x7f"
                               "ELF",
                               4) == 0)
    return true;
  if (size >= 4096 && read > 511 &&
      (std::memcmp(head, "\xD0\xCF\x11\xE0", 4) == 0 || std::memcmp(head, "\x0E\x11\xFC\x0D", 4) == 0))
    return true;
  if (size <= 65535 && read > 11 && Word16(head + 2) == 0xFFFF && Word16(head + 6) < size && Word16(head + 8) < size)
    return true;
  // With kFingerprintNoArchives set, these three signatures are passed over, and the text checks
  // below still run.
  if ((flags & kFingerprintNoArchives) == 0 && read >= 4) {
    if (std::memcmp(head, "ITSF", 4) == 0 && read > 207) return true;
    if (word == 0x04034B50) return true;
    if (std::memcmp(head, "Rar!", 4) == 0 && size > 51) return true;
  }
  if (size <= 32767 && SetupInformationText(head, read)) return true;
  return read > 0 && head[0] == '[' && static_cast<int64_t>(read) == size && EqualsIgnoringCase(name, "desktop.ini");
}

uint32_t file_fingerprint(const FingerprintFile& file, uint8_t* key, size_t key_size, const void* extra,
                          size_t extra_size, uint32_t flags) {
  if (key_size < 8 || key_size > kFingerprintSize) return kSfdbBadArgument;
  if (file.size < 0) return kSfdbNotSupported;
  if (file.size == 0) {
    std::memset(key, 0, key_size);
    return kSfdbOk;
  }
  std::vector<uint8_t> buffer(1 << 16);
  const ssize_t read = ReadAt(file.fd, 0, buffer.data(), kHeadSize);
  if (read < 0) return kSfdbIoError;
  // The head alone decides, so an unknown format costs one short read instead of a hash over the
  // whole file.
  if (!FingerprintFormatKnown(buffer.data(), static_cast<size_t>(read), file.size, file.name, flags)) {
    return kSfdbNotSupported;
  }
  Sha256 hash;
  if (extra != nullptr) hash.Update(extra, extra_size);
  std::string name = file.name.substr(0, kNameLimit);
  std::transform(name.begin(), name.end(), name.begin(), Lower);
  // The name's length comes first, so moving bytes between the name and
  // the content cannot give the same key.
  uint8_t length[8];
  // Eight bytes, lowest first: a name of 11 bytes gives 0B and seven zero bytes.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(static_cast<uint64_t>(name.size()) >> (8 * i));
  hash.Update(length, sizeof length);
  hash.Update(name.data(), name.size());
  // Starts at 0 again, because the head was read only for the format check and is not in the hash
  // yet.
  int64_t offset = 0;
  for (;;) {
    const ssize_t got = ReadAt(file.fd, offset, buffer.data(), buffer.size());
    if (got < 0) return kSfdbIoError;
    if (got == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(got));
    offset += got;
  }
  // A file that grew or shrank while it was read is not the file whose
  // size the caller gave: no key.
  if (offset != file.size) return kSfdbIoError;
  uint8_t digest[kFingerprintSize];
  hash.Final(digest);
  // A shorter key is the start of the longer one, so an 8-byte key can be compared with a full
  // fingerprint.
  std::memcpy(key, digest, key_size);
  return kSfdbOk;
}

}  // namespace skant
