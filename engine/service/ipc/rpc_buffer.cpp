// RpcBuffer: the marshalling of values into a message body, and the CRC
// ids of interfaces and methods.
#include "engine/service/ipc/rpc_buffer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Smallest growth of a written body, so that a run of small values shares one realloc. The first
// 4-byte write makes size 512 and position 4; a 600-byte write then is 92 bytes short, grows by
// 512 again and ends with size 1024 and position 604.
constexpr size_t kGrowStep = 512;

// Entry i is what remains of i after eight steps of the reflected CRC-32 polynomial, low bit
// first, so rpc_method_id can take a whole byte per lookup.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

void Append(RpcBuffer& buffer, const void* bytes, size_t count) {
  if (count == 0) return;
  const size_t free = buffer.size - buffer.position;
  if (buffer.data == nullptr || free < count) {
    const size_t grow = std::max(count - free, kGrowStep);
    // The result goes to a local first: when realloc fails, buffer.data still owns the old block
    // and the destructor frees it. The one extra byte is not counted in size.
    auto* data = static_cast<uint8_t*>(std::realloc(buffer.data, buffer.size + grow + 1));
    if (data == nullptr) throw std::bad_alloc();
    buffer.data = data;
    buffer.size += grow;
  }
  std::memcpy(buffer.data + buffer.position, bytes, count);
  buffer.position += count;
}

// A short body moves neither the destination nor the position, so a smaller read may still
// succeed: with 3 bytes left an i32 read takes nothing and an i16 read after it takes 2.
void Take(RpcBuffer* buffer, void* out, size_t count) {
  if (buffer == nullptr || buffer->data == nullptr) {
    std::memset(out, 0, count);
    return;
  }
  if (buffer->size - buffer->position < count) return;
  std::memcpy(out, buffer->data + buffer->position, count);
  buffer->position += count;
}

}  // namespace

RpcBuffer::~RpcBuffer() { std::free(data); }

// When the allocation fails, data is null while size and position keep their old values; the
// readers test data first and treat this as no buffer.
bool RpcBuffer::AllocateReceived(size_t length) {
  std::free(data);
  data = static_cast<uint8_t*>(std::malloc(length + 1));
  if (data == nullptr) return false;
  data[length] = 0;
  size = length;
  position = 0;
  return true;
}

// The CRC starts at 0 and is not inverted at the end, so the ids differ from those of the usual
// CRC-32. A null or empty name gives 0.
uint32_t rpc_method_id(const char* name) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t h = 0;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    h = (h >> 8) ^ table[(h ^ static_cast<uint8_t>(*p)) & 0xFF];
  }
  return h;
}

void rpc_write_i32(RpcBuffer& buffer, const int32_t* values, size_t count) { Append(buffer, values, count * 4); }
void rpc_write_i16(RpcBuffer& buffer, const int16_t* values, size_t count) { Append(buffer, values, count * 2); }
void rpc_write_i64(RpcBuffer& buffer, const int64_t* values, size_t count) { Append(buffer, values, count * 8); }
void rpc_write_bytes(RpcBuffer& buffer, const void* bytes, size_t count) { Append(buffer, bytes, count); }

void rpc_write_string(RpcBuffer& buffer, const char* text) {
  if (text == nullptr) text = "";
  Append(buffer, text, std::strlen(text) + 1);
}

// Counts are elements, and an array is read whole or not at all: two i32 asked of a 6-byte body
// take nothing.
void rpc_read_i32(RpcBuffer* buffer, int32_t* values, size_t count) { Take(buffer, values, count * 4); }
void rpc_read_i16(RpcBuffer* buffer, int16_t* values, size_t count) { Take(buffer, values, count * 2); }
void rpc_read_i64(RpcBuffer* buffer, int64_t* values, size_t count) { Take(buffer, values, count * 8); }
void rpc_read_bytes(RpcBuffer* buffer, void* bytes, size_t count) { Take(buffer, bytes, count); }

bool rpc_read_string(RpcBuffer* buffer, std::string& out) {
  // This test stands before the clear because a body read to its end must leave the caller's
  // string as it was.
  if (buffer != nullptr && buffer->data != nullptr && buffer->position >= buffer->size) return false;
  out.clear();
  if (buffer == nullptr || buffer->data == nullptr) return false;
  // The spare zero byte beyond the body ends an unterminated last string.
  const char* start = reinterpret_cast<const char*>(buffer->data + buffer->position);
  const size_t length = std::strlen(start);
  // An unterminated "ab" in a 2-byte body would move the position to 3; the clamp keeps it at 2.
  // Take subtracts the position from size unsigned and relies on it never being larger.
  buffer->position = std::min(buffer->size, buffer->position + length + 1);
  if (length == 0) return false;
  out.assign(start, length);
  return true;
}
