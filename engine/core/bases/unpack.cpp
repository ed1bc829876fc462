// The descrambler and bit-stream decompressor of packed base blocks.
#include "engine/core/bases/unpack.h"

namespace {

// Counts control-word reloads across blocks; the yield runs when it was
// below 0, after which it restarts at 4.
int g_reload_countdown = 0;

class BitReader {
 public:
  BitReader(std::span<const uint8_t> in, const std::function<void()>* yield) : in_(in), yield_(yield) {}

  bool start() { return word(&w_) && (n_ = 16, true); }
  bool bit(unsigned* out) {
    *out = w_ & 1;
    if (--n_ == 0) {
      if (!word(&w_)) return false;
      n_ = 16;
      if (yield_ != nullptr && *yield_) {
        if (g_reload_countdown-- < 0) {
          g_reload_countdown = 4;
          (*yield_)();
        }
      }
    } else {
      w_ >>= 1;
    }
    return true;
  }
  bool byte(uint8_t* out) {
    if (pos_ >= in_.size()) return false;
    *out = in_[pos_++];
    return true;
  }

 private:
  bool word(uint16_t* out) {
    if (in_.size() - pos_ < 2 || pos_ > in_.size()) return false;
    *out = uint16_t(in_[pos_] | in_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }

  std::span<const uint8_t> in_;
  const std::function<void()>* yield_;
  size_t pos_ = 0;
  uint16_t w_ = 0;
  unsigned n_ = 0;
};

int64_t run(std::span<const uint8_t> packed, std::span<uint8_t> output, const std::function<void()>* yield) {
  BitReader in(packed, yield);
  if (!in.start()) return kUnpackError;
  size_t out = 0;
  for (;;) {
    unsigned b;
    if (!in.bit(&b)) return kUnpackError;
    if (b == 1) {
      uint8_t literal;
      if (!in.byte(&literal) || out >= output.size()) return kUnpackError;
      output[out++] = literal;
      continue;
    }
    if (!in.bit(&b)) return kUnpackError;
    int32_t offset;
    size_t length;
    if (b == 0) {
      unsigned a, c;
      uint8_t low;
      if (!in.bit(&a) || !in.bit(&c) || !in.byte(&low)) return kUnpackError;
      length = 2 * a + c + 2;
      offset = int16_t(uint16_t(low | 0xFF00));
    } else {
      uint8_t lo, hi;
      if (!in.byte(&lo) || !in.byte(&hi)) return kUnpackError;
      offset = int16_t(uint16_t(lo | ((hi & 0xF8) << 5) | 0xE000));
      length = (hi & 7) + 2;
      if ((hi & 7) == 0) {
        uint8_t n;
        if (!in.byte(&n)) return kUnpackError;
        if (n == 0) break;
        if (n == 1) continue;
        length = size_t(n) + 1;
      }
    }
    if (uint64_t(-int64_t(offset)) > out || length > output.size() - out) return kUnpackError;
    for (size_t i = 0; i < length; ++i, ++out) output[out] = output[out - size_t(-int64_t(offset))];
  }
  return int64_t(out);
}

}  // namespace

void descramble_block(std::span<uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= uint8_t(i);
}

int64_t unpack_block(std::span<const uint8_t> packed, std::span<uint8_t> output, const std::function<void()>& yield) {
  return run(packed, output, &yield);
}

int64_t unpack_block_plain(std::span<const uint8_t> packed, std::span<uint8_t> output) {
  return run(packed, output, nullptr);
}
