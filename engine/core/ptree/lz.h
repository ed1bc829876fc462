#pragma once
// The LZ77-type coder of the serializer's compression stage.

#include <cstddef>
#include <cstdint>

#include "engine/core/ptree/stage_memory.h"

// The LZ77-type coder of the compression stage: tokens driven by 16-bit
// control words whose bits are taken from bit 0 upwards.
namespace zumio::stage_detail {

inline constexpr uint32_t kLzWindow = 8192;
inline constexpr uint32_t kLzMaxMatch = 256;

// Compresses `input` with the end token appended. False on memory shortage.
bool LzCompress(const uint8_t* input, size_t size, StageBytes* out);

// Pulls compressed bytes one at a time.
using LzByteSource = bool (*)(void* context, uint8_t* byte);

class LzDecoder {
 public:
  LzDecoder(LzByteSource source, void* context) : source_(source), context_(context) {}
  // Up to n bytes; 0 at the end token, -1 on corrupt or missing input.
  int64_t Read(uint8_t* out, size_t n);

 private:
  bool Bit(uint32_t* bit);
  bool Byte(uint8_t* b) { return source_(context_, b); }
  bool NextToken();

  LzByteSource source_;
  void* context_;
  bool started_ = false;
  bool ended_ = false;
  uint16_t control_ = 0;
  int bits_left_ = 0;
  uint32_t copy_left_ = 0;
  uint32_t copy_distance_ = 0;
  bool literal_pending_ = false;
  uint8_t literal_ = 0;
  uint64_t produced_ = 0;
  uint8_t window_[kLzWindow] = {};
};

}  // namespace zumio::stage_detail
