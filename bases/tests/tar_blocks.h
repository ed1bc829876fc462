// TAR blocks made by hand for the tests of the bundled archivers: headers
// with their checksums, pax headers, and EICAR hidden where a reader that
// takes a wrong size reads a header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bundled {

inline std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A ustar header block of `type` for `name` (at most 100 bytes) and `size`,
// its checksum set.
inline std::string TarHeader(const std::string& name, uint32_t size, char type) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000644");
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  char field[16];
  std::snprintf(field, sizeof field, "%011o", size);
  h.replace(124, 11, field);
  h.replace(136, 11, "00000000000");
  h[156] = type;
  h.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += uint8_t(c);
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

// The header with its checksum set anew (after a field was changed).
inline std::string Rechecked(std::string h) {
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += uint8_t(c);
  char field[16];
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

// A pax header of `type` ('x' extended, 'g' global) with its records.
inline std::string PaxHeader(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [key, value] : records) {
    const std::string rest = " " + key + "=" + value + "\n";
    size_t n = rest.size() + 1;
    while (std::to_string(n).size() + rest.size() != n) ++n;
    body += std::to_string(n) + rest;
  }
  return TarHeader("PaxHeaders/x", uint32_t(body.size()), type) + Padded(body);
}

// `text` (at most 100 bytes) in a block that is also a sound header, of a
// folder: a reader that takes a wrong size reads it as the next header, and
// scans nothing of it.
inline std::string FolderBlock(const std::string& text) { return TarHeader(text, 0, '5'); }

// The two zero blocks that end an archive.
inline const std::string kTarEnd(1024, '\0');

}  // namespace bundled
