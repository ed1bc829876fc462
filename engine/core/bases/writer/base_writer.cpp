// The base writer: the compressor, record tables, link modules and names of
// a base file, and base set lists.
#include "engine/core/bases/writer/base_writer.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/file_open.h"
#include "common/file_read.h"
#include "common/file_writer.h"
#include "engine/core/runtime/checksum.h"

namespace basebuild {

// The control word is reserved where the decompressor will reload it, before
// the bytes of the token that needs its bits.
Bytes compress(const Bytes& data) {
  Bytes out;
  // Control word as a 16-bit value assembled bit by bit.
  size_t slot = 0;
  unsigned used = 0;
  auto reserve = [&] {
    slot = out.size();
    out.push_back(0);
    out.push_back(0);
    used = 0;
  };
  auto bit = [&](unsigned b) {
    if (b) {
      uint16_t word = uint16_t(out[slot] | out[slot + 1] << 8);
      word |= uint16_t(1u << used);
      out[slot] = uint8_t(word);
      out[slot + 1] = uint8_t(word >> 8);
    }
    if (++used == 16) reserve();
  };
  reserve();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t best_len = 0, best_dist = 0;
    const size_t window = pos < 8192 ? pos : 8192;
    for (size_t dist = 1; dist <= window; ++dist) {
      size_t len = 0;
      while (len < 256 && pos + len < data.size() && data[pos + len] == data[pos + len - dist]) ++len;
      if (len > best_len || (len == best_len && dist < best_dist)) {
        best_len = len;
        best_dist = dist;
      }
    }
    if (best_len >= 2 && best_len <= 5 && best_dist <= 256) {
      bit(0);
      bit(0);
      const unsigned code = unsigned(best_len - 2);
      bit(code >> 1);
      bit(code & 1);
      out.push_back(uint8_t(256 - best_dist));
      pos += best_len;
    } else if (best_len >= 3) {
      const uint16_t offset = uint16_t(-int32_t(best_dist));
      bit(0);
      bit(1);
      out.push_back(uint8_t(offset));
      const uint8_t high = uint8_t(((offset >> 8) & 0x1F) << 3);
      if (best_len <= 9) {
        out.push_back(uint8_t(high | (best_len - 2)));
      } else {
        out.push_back(high);
        out.push_back(uint8_t(best_len - 1));
      }
      pos += best_len;
    } else {
      bit(1);
      out.push_back(data[pos++]);
    }
  }
  bit(0);
  bit(1);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  return out;
}

void scramble(Bytes& data) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= uint8_t(i);
}

void put16(Bytes& data, size_t at, uint16_t value) {
  if (data.size() < at + 2) data.resize(at + 2);
  data[at] = uint8_t(value);
  data[at + 1] = uint8_t(value >> 8);
}

void put32(Bytes& data, size_t at, uint32_t value) {
  if (data.size() < at + 4) data.resize(at + 4);
  for (int i = 0; i < 4; ++i) data[at + i] = uint8_t(value >> (8 * i));
}

Block records_block(uint16_t index, const std::vector<Bytes>& records, bool packed) {
  Block block{0, index, {}, uint32_t(records.size()), packed};
  for (const Bytes& record : records) block.data.insert(block.data.end(), record.begin(), record.end());
  return block;
}

Block modules_block(uint16_t index, const std::vector<Bytes>& objects, bool packed) {
  Block block{2, index, {}, uint32_t(objects.size()), packed};
  for (const Bytes& object : objects) {
    const uint32_t head = 4;  // a small head field the loader skips
    Bytes entry;
    put32(entry, 0, uint32_t(8 + head + object.size()));
    put32(entry, 4, head);
    put32(entry, 8, 0xFEEDC0DE);
    entry.insert(entry.end(), object.begin(), object.end());
    block.data.insert(block.data.end(), entry.begin(), entry.end());
  }
  return block;
}

Block names_block(const std::vector<std::string>& lines, bool packed) {
  Block block{0x100, 0, {}, uint32_t(lines.size()), packed};
  for (const std::string& line : lines) {
    block.data.insert(block.data.end(), line.begin(), line.end());
    block.data.push_back('\n');
  }
  return block;
}

std::vector<uint32_t> name_offsets(const std::vector<std::string>& lines) {
  std::vector<uint32_t> offsets;
  uint32_t at = 0;
  for (const std::string& line : lines) {
    offsets.push_back(at);
    at += uint32_t(line.size() + 1);
  }
  return offsets;
}

Bytes build(const BaseFile& file, std::vector<Layout>* stored_layout) {
  constexpr uint32_t kHeaderSize = 70;
  Bytes out(file.header_offset + kHeaderSize, 0);
  // Filler before the header that is not a magic anywhere the loader looks.
  for (uint32_t i = 0; i < file.header_offset; ++i) out[i] = uint8_t('a' + i % 26);
  const uint32_t h = file.header_offset;
  std::memcpy(out.data() + h, "TW.8", 4);
  put16(out, h + 40, file.date.year);
  put16(out, h + 42, file.date.month);
  put16(out, h + 46, file.date.day);
  put16(out, h + 48, file.date.hour);
  put16(out, h + 50, file.date.minute);
  put16(out, h + 52, file.date.second);
  put16(out, h + 54, file.date.ms);

  std::vector<Bytes> stored;
  for (const Block& block : file.blocks) {
    Bytes data = block.data;
    if (block.packed) {
      data = compress(block.data);
      scramble(data);
    }
    stored.push_back(std::move(data));
  }
  const uint32_t table = uint32_t(out.size());
  put32(out, h + 16, table);
  put32(out, h + 20, uint32_t(file.blocks.size()));
  out.resize(table + 36 * file.blocks.size(), 0);
  for (size_t i = 0; i < file.blocks.size(); ++i) {
    const Block& block = file.blocks[i];
    const uint32_t offset = uint32_t(out.size());
    out.insert(out.end(), stored[i].begin(), stored[i].end());
    const size_t d = table + 36 * i;
    put16(out, d + 0, block.type);
    put16(out, d + 2, block.index);
    put32(out, d + 4, offset);
    put32(out, d + 8, uint32_t(stored[i].size()));
    put32(out, d + 12, uint32_t(block.data.size()));
    put16(out, d + 16, block.packed ? 1 : 0);
    put32(out, d + 20, block.count);
    put32(out, d + 24, record_checksum(stored[i].data(), stored[i].size()));
    if (stored_layout != nullptr) stored_layout->push_back({offset, uint32_t(stored[i].size())});
  }
  return out;
}

std::string set_list_text(const std::vector<std::string>& files, int verdicts) {
  std::string list;
  if (verdicts >= 0) {
    char line[32];
    std::snprintf(line, sizeof line, "; VERDICTS=%x\n", verdicts);
    list += line;
  }
  for (const std::string& file : files) list += file + "\n";
  return list;
}

Bytes read_file(const std::string& path) {
  Bytes bytes;
  const UniqueFd in = OpenGivenFile(path);
  if (!in.ok() || !ReadToEnd(in.get(), bytes)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const Bytes& data) {
  FileWriter out;
  out.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  out.Write(data.data(), data.size());
  if (!out.Close()) throw std::runtime_error("cannot write " + path);
}

}  // namespace basebuild
