// The LZ coder: the compressor's matches and tokens, and the decoder's
// window.
#include "engine/core/ptree/lz.h"

namespace zumio::stage_detail {
namespace {

// Packs bytes into literals and back references and unpacks them again. LzCompress finds matches
// through chains of equal bytes and sends tokens to a writer that gathers 16 control bits, then
// emits them ahead of the data bytes held back meanwhile. LzDecoder mirrors this order: it fetches
// the next control word as soon as the 16th bit is used, before that token's data bytes. Both
// sides must keep this timing, or control words and data get mixed up.
class BitWriter {
 public:
  explicit BitWriter(StageBytes* out) : out_(out) {}
  bool Bit(uint32_t bit) {
    control_ = static_cast<uint16_t>((control_ >> 1) | (bit << 15));
    if (++count_ < 16) return true;
    return Flush();
  }
  bool Byte(uint8_t b) { return pending_.Append(&b, 1); }
  bool Finish() {
    // Moves a partial word down so that its first bit is bit 0. With no bits waiting a zero word
    // still goes out, because the decoder has already asked for one.
    control_ = static_cast<uint16_t>(count_ == 0 ? 0 : control_ >> (16 - count_));
    return Flush();
  }

 private:
  bool Flush() {
    uint8_t word[2] = {static_cast<uint8_t>(control_), static_cast<uint8_t>(control_ >> 8)};
    bool ok = out_->Append(word, 2) && out_->Append(pending_.data(), pending_.size());
    pending_.Clear();
    control_ = 0;
    count_ = 0;
    return ok;
  }

  StageBytes* out_;
  StageBytes pending_;
  uint16_t control_ = 0;
  int count_ = 0;
};

bool EmitMatch(BitWriter& w, uint32_t length, uint32_t distance) {
  if (length <= 5 && distance <= 255) {
    uint32_t code = length - 2;
    // Length 4 at distance 10 gives bits 0, 0, 1, 0 and byte 246; the decoder gets 2 * 1 + 0 + 2 =
    // 4 and 256 - 246 = 10.
    return w.Bit(0) && w.Bit(0) && w.Bit(code >> 1) && w.Bit(code & 1) && w.Byte(static_cast<uint8_t>(256 - distance));
  }
  uint32_t value = (kLzWindow - distance) & 0x1FFF;
  auto x = static_cast<uint8_t>(value);
  auto high = static_cast<uint8_t>((value >> 8) << 3);
  if (!w.Bit(0) || !w.Bit(1) || !w.Byte(x)) return false;
  // Length 7 at distance 300 has value 0x1ED4 and gives bytes 0xD4 and 0xF5. Low bits of 0
  // announce an extra length byte.
  if (length <= 9) return w.Byte(static_cast<uint8_t>(high | (length - 2)));
  return w.Byte(high) && w.Byte(static_cast<uint8_t>(length - 1));
}

}  // namespace

bool LzCompress(const uint8_t* input, size_t size, StageBytes* out) {
  BitWriter w(out);
  // For every position the previous one with the same byte value.
  StageBytes chain_block;
  // The extra element keeps the request above zero for empty input.
  if (!chain_block.Reserve((size + 1) * sizeof(int64_t))) return false;
  auto* previous = reinterpret_cast<int64_t*>(chain_block.data());
  int64_t heads[256];
  for (auto& h : heads) h = -1;
  auto link = [&](size_t pos) {
    previous[pos] = heads[input[pos]];
    heads[input[pos]] = static_cast<int64_t>(pos);
  };

  size_t pos = 0;
  while (pos < size) {
    link(pos);
    size_t limit = size - pos < kLzMaxMatch ? size - pos : kLzMaxMatch;
    size_t best = 0, best_distance = 0;
    for (int64_t candidate = previous[pos]; candidate >= 0 && pos - static_cast<size_t>(candidate) <= kLzWindow;
         candidate = previous[candidate]) {
      size_t length = 0;
      while (length < limit && input[static_cast<size_t>(candidate) + length] == input[pos + length]) ++length;
      // Candidates run from nearest to farthest, so the strict comparison keeps the shortest
      // distance among equal lengths.
      if (length > best) {
        best = length;
        best_distance = pos - static_cast<size_t>(candidate);
      }
      if (length == limit) break;
    }
    // A match of 2 fits only the short form; in the long form its length bits would be 0, the mark
    // for an extra byte.
    bool usable = best >= 3 || (best == 2 && best_distance <= 255);
    if (!usable) {
      if (!w.Bit(1) || !w.Byte(input[pos])) return false;
      ++pos;
      continue;
    }
    if (!EmitMatch(w, static_cast<uint32_t>(best), static_cast<uint32_t>(best_distance))) return false;
    // Covered positions are linked too, so later matches can start inside this one.
    for (size_t k = 1; k < best; ++k) link(pos + k);
    pos += best;
  }
  // End token: a long match whose extra length byte is 0.
  return w.Bit(0) && w.Bit(1) && w.Byte(0xFF) && w.Byte(0x00) && w.Byte(0x00) && w.Finish();
}

bool LzDecoder::Bit(uint32_t* bit) {
  if (bits_left_ == 0) return false;
  *bit = control_ & 1;
  control_ = static_cast<uint16_t>(control_ >> 1);
  if (--bits_left_ == 0) {
    uint8_t lo, hi;
    if (!Byte(&lo) || !Byte(&hi)) return false;
    control_ = static_cast<uint16_t>(lo | hi << 8);
    bits_left_ = 16;
  }
  return true;
}

bool LzDecoder::NextToken() {
  uint32_t bit;
  if (!Bit(&bit)) return false;
  if (bit == 1) {
    literal_pending_ = Byte(&literal_);
    return literal_pending_;
  }
  if (!Bit(&bit)) return false;
  uint32_t length, distance;
  if (bit == 0) {
    uint32_t h, l;
    uint8_t d;
    if (!Bit(&h) || !Bit(&l) || !Byte(&d)) return false;
    length = 2 * h + l + 2;
    distance = 256 - d;
  } else {
    uint8_t x, y;
    if (!Byte(&x) || !Byte(&y)) return false;
    distance = kLzWindow - ((static_cast<uint32_t>(y >> 3) << 8) | x);
    if ((y & 7) != 0) {
      length = (y & 7) + 2u;
    } else {
      uint8_t z;
      if (!Byte(&z)) return false;
      if (z == 0) {
        ended_ = true;
        return true;
      }
      // No copy is set up here, so Read simply asks for the next token.
      if (z == 1) return true;
      length = z + 1u;
    }
  }
  if (distance > produced_ || distance > kLzWindow) return false;  // reaches before the data
  copy_left_ = length;
  copy_distance_ = distance;
  return true;
}

// Pending literals and copies survive between calls, so a long match can be spread over several
// small reads. An error returns -1 even if this call has already stored bytes.
int64_t LzDecoder::Read(uint8_t* out, size_t n) {
  if (!started_) {
    uint8_t lo, hi;
    if (!Byte(&lo) || !Byte(&hi)) return -1;
    control_ = static_cast<uint16_t>(lo | hi << 8);
    bits_left_ = 16;
    started_ = true;
  }
  size_t filled = 0;
  while (filled < n) {
    if (literal_pending_) {
      literal_pending_ = false;
      window_[produced_ % kLzWindow] = literal_;
      ++produced_;
      out[filled++] = literal_;
      continue;
    }
    if (copy_left_ > 0) {
      // Read before the write below: at distance 8192 both use the same slot. Going byte by byte
      // also lets a copy overlap its own output, as distance 1 does for a run.
      uint8_t b = window_[(produced_ - copy_distance_) % kLzWindow];
      window_[produced_ % kLzWindow] = b;
      ++produced_;
      --copy_left_;
      out[filled++] = b;
      continue;
    }
    if (ended_) break;
    if (!NextToken()) return -1;
  }
  return static_cast<int64_t>(filled);
}

}  // namespace zumio::stage_detail
