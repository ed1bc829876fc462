// Packed base blocks: round trips through the builder, the yield, corrupt
// streams, and record checksums.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/core/bases/unpack.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/tests/support/base_builder.h"

namespace {

using testbase::Bytes;

Bytes sample(const std::string& kind) {
  Bytes data;
  std::mt19937 random(7);
  if (kind == "random") {
    for (int i = 0; i < 5000; ++i) data.push_back(uint8_t(random()));
  } else if (kind == "zeros") {
    data.assign(20000, 0);
  } else if (kind == "text") {
    const std::string line = "EICAR-Test-File.variant one; Trojan.Generic.two\n";
    for (int i = 0; i < 300; ++i) data.insert(data.end(), line.begin(), line.end());
  } else if (kind == "far") {  // repeats beyond the short distance, within 8 KB
    for (int i = 0; i < 3000; ++i) data.push_back(uint8_t(random()));
    data.insert(data.end(), data.begin(), data.begin() + 3000);
  } else if (kind == "tiny") {
    data = {'a'};
  }
  return data;
}

TEST(UnpackTest, BuilderStreamsRoundTrip) {
  for (const char* kind : {"", "tiny", "random", "zeros", "text", "far"}) {
    const Bytes data = sample(kind);
    Bytes packed = testbase::compress(data);
    testbase::scramble(packed);
    descramble_block(packed);
    Bytes out(data.size() + 1);
    EXPECT_EQ(unpack_block_plain(packed, std::span<uint8_t>(out.data(), data.size())), int64_t(data.size())) << kind;
    out.resize(data.size());
    EXPECT_EQ(out, data) << kind;
  }
}

TEST(UnpackTest, YieldRunsOnEverySixthReload) {
  const Bytes packed = testbase::compress(sample("random"));
  Bytes out(6000);
  int yields = 0;
  unpack_block(packed, out, [&yields] { ++yields; });
  // About 5000 literal bits: some 5000 / 16 reloads, one yield per six.
  EXPECT_NEAR(yields, 5000 / 16 / 6, 2);
}

TEST(UnpackTest, CorruptStreamsAreErrors) {
  const Bytes data = sample("text");
  const Bytes packed = testbase::compress(data);
  Bytes out(data.size());
  // Cut anywhere: the stream runs out of input.
  for (size_t cut : {size_t(0), size_t(1), size_t(5), packed.size() / 2, packed.size() - 1}) {
    EXPECT_EQ(unpack_block_plain(std::span<const uint8_t>(packed.data(), cut), out), kUnpackError) << cut;
  }
  // Output smaller than the stream produces.
  EXPECT_EQ(unpack_block_plain(packed, std::span<uint8_t>(out.data(), data.size() - 1)), kUnpackError);
  // A match before the start of the output: bits 0,0 then a short match.
  const Bytes before_start = {0x00, 0x00, 0x10};
  EXPECT_EQ(unpack_block_plain(before_start, out), kUnpackError);
}

TEST(RecordChecksumTest, KnownValues) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(record_checksum(bytes, 0), 0u);
  EXPECT_EQ(record_checksum(bytes, 2), 0x103u);  // 1, then 1 ^ 0x100 ^ 2
  EXPECT_EQ(record_checksum(bytes, 6), 0x50F0A1Du);
}

}  // namespace
