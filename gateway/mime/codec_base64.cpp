// Base64: the encoder of the mail the gateway writes, the decoder of the
// parts it checks, and whether readers decode a body differently.
#include <array>
#include <cstdint>
#include <sstream>

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/stream_bytes.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineLength = 72;  // characters on a line before the one that ends it
// Bytes read at a time; a block decodes to three quarters of its size at most.
constexpr size_t kBlock = 16384;

// Value of each byte in the alphabet, or -1.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// Each byte's digit at its place in a group of four (shifted by `shift`),
// or kNoDigit: a group's value is the OR of its four bytes' entries, and a
// byte outside the alphabet shows above its 24 bits, with no test per byte.
constexpr uint32_t kNoDigit = 1u << 24;
constexpr std::array<uint32_t, 256> MakePlaceTable(int shift) {
  std::array<uint32_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) {
    table[c] = kDecodeTable[c] < 0 ? kNoDigit : static_cast<uint32_t>(kDecodeTable[c]) << shift;
  }
  return table;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kPlaceTables = {MakePlaceTable(18), MakePlaceTable(12),
                                                                   MakePlaceTable(6), MakePlaceTable(0)};

// The 24 bits of the group at `group`, with kNoDigit set where a byte of it
// is no digit.
inline uint32_t GroupValue(const unsigned char* group) {
  return kPlaceTables[0][group[0]] | kPlaceTables[1][group[1]] | kPlaceTables[2][group[2]] | kPlaceTables[3][group[3]];
}

class Base64LineWriter {
 public:
  explicit Base64LineWriter(std::ostream& output) : output_(output) {}

  void Put(char c) {
    output_.Put(c);
    if (column_ == kLineLength) {
      output_.Write("\r\n", 2);
      column_ = 0;
    } else {
      ++column_;
    }
  }

  void PutGroup(const unsigned char* bytes, int count) {
    const unsigned value = (bytes[0] << 16) | ((count > 1 ? bytes[1] : 0) << 8) | (count > 2 ? bytes[2] : 0);
    Put(kAlphabet[(value >> 18) & 63]);
    Put(kAlphabet[(value >> 12) & 63]);
    Put(count > 1 ? kAlphabet[(value >> 6) & 63] : '=');
    Put(count > 2 ? kAlphabet[value & 63] : '=');
  }

 private:
  ByteWriter output_;
  int column_ = 0;
};

}  // namespace

void EncodeBase64(std::istream& input, std::ostream& output, const char* /*file_name*/) {
  if (!input.good() || !output.good()) return;
  Base64LineWriter writer(output);
  ByteReader reader(input);
  unsigned char group[3];
  int pending = 0;
  for (int c = reader.Get(); c != ByteReader::Traits::eof() && output; c = reader.Get()) {
    group[pending++] = static_cast<unsigned char>(c);
    if (pending == 3) {
      writer.PutGroup(group, 3);
      pending = 0;
    }
  }
  if (pending > 0) writer.PutGroup(group, pending);
  output.write("\r\n", 2);
}

namespace {

// One run of Python's lenient base64 decoder (binascii.a2b_base64) over the
// input, fed a block at a time: bytes outside the alphabet are skipped, and
// "=" after the second character of a group counts towards its padding; once
// the group is padded full, decoding stops. With past_padding, a padded group
// only ends its group, and decoding goes on behind it.
class Base64Run {
 public:
  explicit Base64Run(bool past_padding) : past_padding_(past_padding) {}

  // Decodes data[0, size) into out (when given: room for size bytes), the
  // count of bytes made in made. Returns the bytes read: all of them, unless
  // a padded group stopped the run (stopped() is then true).
  size_t Feed(const unsigned char* data, size_t size, unsigned char* out, size_t& made) {
    made = 0;
    for (size_t i = 0; i < size; ++i) {
      if (pending_ == 0) i = WholeGroups(data, size, i, out, made);
      if (i == size) break;
      const unsigned char c = data[i];
      const int digit = kDecodeTable[c];
      if (digit < 0) {
        if (c != '=' || pending_ < 2 || pending_ + ++pads_ < 4) continue;
        if (!past_padding_) {
          stopped_ = true;
          return i + 1;
        }
        left_ = 0;
        pending_ = 0;
        pads_ = 0;
        continue;
      }
      pads_ = 0;
      const auto bits = static_cast<unsigned>(digit);
      // Each character after the first of a group completes one byte.
      if (pending_ > 0 && out != nullptr) {
        const int shift = 2 * (3 - pending_);  // bits of this character left over: 4, 2, 0
        out[made++] = static_cast<unsigned char>((left_ << (6 - shift)) | (bits >> shift));
      }
      const int keep = 2 * (3 - pending_);
      left_ = pending_ == 3 ? 0 : bits & ((1u << (pending_ == 0 ? 6 : keep)) - 1);
      pending_ = (pending_ + 1) % 4;
    }
    return size;
  }

  bool stopped() const { return stopped_; }
  // The characters of the unfinished group (0 once stopped).
  int pending() const { return stopped_ ? 0 : pending_; }

 private:
  // Groups of four digits from `i` on, at the start of a group, three bytes
  // each: the bulk of every body, read without the character steps. Returns
  // where they end.
  size_t WholeGroups(const unsigned char* data, size_t size, size_t i, unsigned char* out, size_t& made) {
    const size_t from = i;
    if (out == nullptr) {
      while (i + 4 <= size && (GroupValue(data + i) & kNoDigit) == 0) i += 4;
    } else {
      // A count of its own: a byte stored through `out` may alias `made`,
      // which would be read and written again for every byte.
      size_t count = made;
      for (; i + 4 <= size; i += 4) {
        const uint32_t value = GroupValue(data + i);
        if ((value & kNoDigit) != 0) break;
        out[count] = static_cast<unsigned char>(value >> 16);
        out[count + 1] = static_cast<unsigned char>(value >> 8);
        out[count + 2] = static_cast<unsigned char>(value);
        count += 3;
      }
      made = count;
    }
    if (i != from) pads_ = 0;
    return i;
  }

  bool past_padding_;
  bool stopped_ = false;
  unsigned left_ = 0;  // the bits of the group not yet in a byte
  int pending_ = 0;    // characters of the current group
  int pads_ = 0;
};

// Reads the input to its end (or to the padding that stops the run) through
// the run, writing what it decodes when output is given.
void RunBase64(std::istream& input, Base64Run& run, std::ostream* output) {
  unsigned char block[kBlock];
  unsigned char decoded[kBlock];
  while (!run.stopped() && (output == nullptr || *output)) {
    input.read(reinterpret_cast<char*>(block), sizeof block);
    const auto got = static_cast<size_t>(input.gcount());
    if (got == 0) break;
    size_t made = 0;
    run.Feed(block, got, output != nullptr ? decoded : nullptr, made);
    if (output != nullptr) output->write(reinterpret_cast<const char*>(decoded), static_cast<std::streamsize>(made));
  }
}

// The input read again from its start: false when it cannot be (a copy is
// then made by the caller).
bool Rewind(std::istream& input, std::istream::pos_type start) {
  input.clear();
  input.seekg(start);
  return static_cast<bool>(input);
}

}  // namespace

// As Python's email package decodes a base64 body: the lines joined, decoded
// leniently (Base64Run) with the padding a last group lacks supplied; a
// body whose characters leave one over in the last group cannot be decoded
// and is handed over as it is, without its line ends.
void DecodeBase64(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  const std::istream::pos_type start = input.tellg();
  if (start == std::istream::pos_type(-1)) {
    // The input cannot be read twice: from a copy.
    std::ostringstream copy;
    copy << input.rdbuf();
    std::istringstream again(copy.str());
    if (again.good()) DecodeBase64(again, output);
    return;
  }
  Base64Run scan(false);
  RunBase64(input, scan, nullptr);
  if (!Rewind(input, start)) return;
  if (scan.pending() != 1) {
    Base64Run run(false);
    RunBase64(input, run, &output);
    return;
  }
  char block[kBlock];
  while (output) {
    input.read(block, sizeof block);
    const std::streamsize got = input.gcount();
    if (got <= 0) break;
    std::streamsize kept = 0;
    for (std::streamsize i = 0; i < got; ++i) {
      if (block[i] != '\r' && block[i] != '\n') block[kept++] = block[i];
    }
    output.write(block, kept);
  }
}

void DecodeBase64Segments(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  Base64Run run(true);
  RunBase64(input, run, &output);
}

// The two readings part where Python's stops: when it cannot decode the body
// at all (one character over), or when a padded group stops it and two more
// digits stand behind it (the first byte the other readers decode on).
bool Base64ReadingsDiffer(std::istream& input) {
  if (!input.good()) return false;
  Base64Run run(false);
  unsigned char block[kBlock];
  int digits_after = 0;
  for (;;) {
    input.read(reinterpret_cast<char*>(block), sizeof block);
    const auto got = static_cast<size_t>(input.gcount());
    if (got == 0) break;
    size_t from = 0;
    if (!run.stopped()) {
      size_t made = 0;
      from = run.Feed(block, got, nullptr, made);
    }
    if (!run.stopped()) continue;
    for (size_t i = from; i < got; ++i) {
      if (kDecodeTable[block[i]] >= 0 && ++digits_after == 2) return true;
    }
  }
  return run.pending() == 1;
}
