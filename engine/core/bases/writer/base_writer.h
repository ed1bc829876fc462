// Writer of base files and base set lists: the exact inverse of the loader
// (header, descriptor table, record tables, link modules, names, packing).
// Shared by the base-building tool and the engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace basebuild {

using Bytes = std::vector<uint8_t>;

// Block types and the header places the loader knows.
enum BlockType : uint16_t { kRecordTable = 0, kLinkModules = 2, kNames = 0x100 };
inline constexpr uint32_t kHeaderOffsets[] = {64, 128, 144};

struct Block {
  uint16_t type = kRecordTable;
  uint16_t index = 0;  // table index 0-7
  Bytes data;          // the unpacked contents
  uint32_t count = 0;  // records, modules or lines
  bool packed = false;
};

struct Date {
  uint16_t year = 2004, month = 5, day = 3, hour = 0, minute = 0, second = 0, ms = 0;
};

struct BaseFile {
  uint32_t header_offset = 64;  // 64, 128 or 144
  Date date;
  std::vector<Block> blocks;
};

// The bit-stream compressor matching the loader's decompressor.
Bytes compress(const Bytes& data);
// XORs byte i with i (its own inverse).
void scramble(Bytes& data);

Block records_block(uint16_t index, const std::vector<Bytes>& records, bool packed = false);
Block modules_block(uint16_t index, const std::vector<Bytes>& objects, bool packed = false);
Block names_block(const std::vector<std::string>& lines, bool packed = false);

// Byte offset of each line of a names block (the name reference of a record).
std::vector<uint32_t> name_offsets(const std::vector<std::string>& lines);

// A whole base file. `stored_layout` receives, per block, the file offset
// and stored size (for tests that corrupt a block).
struct Layout {
  uint32_t offset;
  uint32_t size;
};
Bytes build(const BaseFile& file, std::vector<Layout>* stored_layout = nullptr);

// The text of a base set list: an optional "; VERDICTS=" line (verdicts not
// negative), then one base file a line.
std::string set_list_text(const std::vector<std::string>& files, int verdicts = -1);

// Little-endian stores that grow the data as needed.
void put16(Bytes& data, size_t at, uint16_t value);
void put32(Bytes& data, size_t at, uint32_t value);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

}  // namespace basebuild
