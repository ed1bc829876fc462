// A message body being built or read, the marshalling of values into it,
// and the ids of interfaces and methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Values keep the host's byte order: both ends always run on one host.
struct RpcBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;      // capacity while writing; the body length while reading
  size_t position = 0;  // bytes written, or the read position

  RpcBuffer() = default;
  ~RpcBuffer();
  RpcBuffer(const RpcBuffer&) = delete;
  RpcBuffer& operator=(const RpcBuffer&) = delete;

  // A received body of `length` bytes, with one zero byte beyond it so that
  // a string read never runs past the body.
  bool AllocateReceived(size_t length);
};

uint32_t rpc_method_id(const char* name);

void rpc_write_i32(RpcBuffer& buffer, const int32_t* values, size_t count);
void rpc_write_i16(RpcBuffer& buffer, const int16_t* values, size_t count);
void rpc_write_i64(RpcBuffer& buffer, const int64_t* values, size_t count);
void rpc_write_bytes(RpcBuffer& buffer, const void* bytes, size_t count);
// A null string is sent as the empty string.
void rpc_write_string(RpcBuffer& buffer, const char* text);

// Readers from no buffer (a reply that never came) zero-fill and give no
// string; a body shorter than asked leaves the destination unchanged.
void rpc_read_i32(RpcBuffer* buffer, int32_t* values, size_t count);
void rpc_read_i16(RpcBuffer* buffer, int16_t* values, size_t count);
void rpc_read_i64(RpcBuffer* buffer, int64_t* values, size_t count);
void rpc_read_bytes(RpcBuffer* buffer, void* bytes, size_t count);
// Up to the next zero byte; the empty string reads as "missing" (false).
// A body already read to its end leaves `out` unchanged.
bool rpc_read_string(RpcBuffer* buffer, std::string& out);
