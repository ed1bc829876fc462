// The serializer: trees through the stage chain, large trees, stage-less
// images, damaged images, compression tokens and scrambling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/ptree/lz.h"
#include "engine/core/ptree/serializer.h"
#include "engine/core/tests/ptree_test_util.h"

namespace zumio {
namespace {

using test::Dump;

class SerializerTest : public ::testing::Test {
 protected:
  // The allocator has to be in place before a test builds its first tree.
  void SetUp() override { test::InstallAllocator(); }
};

// Works in two passes: a null buffer only asks for the size, and the second call must fill exactly
// that many bytes. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::vector<uint8_t> Serialize(PtNode* tree, const char* text) {
  size_t size = ptree_serialize(nullptr, 0, tree, text);
  EXPECT_GT(size, 0u);
  std::vector<uint8_t> image(size);
  EXPECT_EQ(ptree_serialize(image.data(), image.size(), tree, text), size);
  return image;
}

TEST_F(SerializerTest, TreesRoundTripThroughTheStageChain) {
  PtNode* tree = test::MakeSampleTree();
  std::vector<uint8_t> image = Serialize(tree, "image");
  ASSERT_GT(image.size(), 6u + 5 + 8);
  // The file header is the 4 magic bytes, the text length as two bytes with the low one first, and
  // the text: 4 + 2 + 5 = 11. The comparison is by memcmp because the length holds a zero byte.
  EXPECT_EQ(std::memcmp(image.data(), "QXsw\x05\x00image", 11), 0);
  EXPECT_EQ(std::memcmp(image.data() + 11, "QXsw\x04\x00", 6), 0);  // the scrambling stage in clear

  PtNode* back = nullptr;
  // The return value is the number of bytes used, here the whole image, and the tree read back
  // belongs to the caller.
  EXPECT_EQ(ptree_deserialize(image.data(), image.size(), &back), image.size());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Dump(back), Dump(tree));
  ptree_free(back, nullptr);

  // Too small a buffer fails the write.
  std::vector<uint8_t> small(image.size() - 1);
  // One byte too few gives 0, not the count of bytes that would have fitted.
  EXPECT_EQ(ptree_serialize(small.data(), small.size(), tree, "image"), 0u);

  PtFileHeader header{};
  char* text = nullptr;
  // The text comes back in a buffer of its own, which the caller releases with ptree_free_buffer.
  EXPECT_EQ(ptree_read_memory_header(image.data(), image.size(), &header, &text), 11u);
  EXPECT_STREQ(text, "image");
  ptree_free_buffer(text);
  // Wrong magic bytes still return 4, so a nonzero result alone does not prove that a header was
  // read. The text pointer may be null.
  EXPECT_EQ(ptree_read_memory_header(reinterpret_cast<const uint8_t*>("XXXXyy"), 6, &header, nullptr), 4u);
  ptree_free(tree, nullptr);
}

TEST_F(SerializerTest, LargeTreesCrossManyBlocks) {
  PtNode* root = ptree_add_node(nullptr, nullptr, PtId(1, 1), nullptr, 0);
  for (uint32_t i = 0; i < 400; ++i) {
    // 7919 and 1000 share no factor, so the 400 texts are all different and come in scattered
    // order.
    std::string text = "entry number " + std::to_string(i * 7919 % 1000);
    PtNode* child = ptree_add_node(root, nullptr, PtId(40, i + 1), text.c_str(), 0);
    // The unsigned product wraps around by design of the type, which spreads the values over all
    // four bytes.
    ptree_add_value(child, nullptr, PtId(5, 1), PtInt(i * 2654435761u), 4);
  }
  std::vector<uint8_t> image = Serialize(root, "");
  PtNode* back = nullptr;
  ASSERT_GT(ptree_deserialize(image.data(), image.size(), &back), 0u);
  EXPECT_EQ(Dump(back), Dump(root));
  ptree_free(back, nullptr);
  ptree_free(root, nullptr);
}

TEST_F(SerializerTest, AStageLessImageReadsToo) {
  PtNode* tree = test::MakeSampleTree();
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "/stageless-" + std::to_string(::getpid());
  ASSERT_TRUE(ptree_write_file(path.c_str(), tree, "plain"));
  std::string file = test::ReadFileBytes(path);
  ::unlink(path.c_str());
  // Offset 11 is just past the file header with its 5 characters of "plain". The stage header
  // found there ends in 0, where the scrambled image has 4. The explicit length 6 keeps the zero
  // bytes in the string.
  EXPECT_EQ(file.substr(11, 6), std::string("QXsw\x00\x00", 6));
  PtNode* back = nullptr;
  EXPECT_EQ(ptree_deserialize(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &back), file.size());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Dump(back), Dump(tree));
  ptree_free(back, nullptr);
  ptree_free(tree, nullptr);
}

TEST_F(SerializerTest, DamagedImagesFailCleanly) {
  PtNode* tree = test::MakeSampleTree();
  std::vector<uint8_t> image = Serialize(tree, "x");
  // File header (7), scrambling header and word (8), then scrambled: the
  // blocks stage header and parameters (12) and the blocks.
  const size_t first_block = 7 + 8 + 12;
  // Every shorter length, from 0 to one byte less than the image, must be refused without handing
  // out a tree.
  for (size_t cut = 0; cut < image.size(); ++cut) {
    PtNode* back = nullptr;
    EXPECT_EQ(ptree_deserialize(image.data(), cut, &back), 0u) << cut;
    EXPECT_EQ(back, nullptr);
  }
  for (size_t at = 0; at < image.size(); ++at) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> bad = image;
      bad[at] ^= bit;
      PtNode* back = nullptr;
      size_t used = ptree_deserialize(bad.data(), bad.size(), &back);
      // The first 27 bytes are exempt because a flip there can leave a readable image: byte 6, for
      // example, is the text "x" itself. From the first block on, each flipped bit has to be
      // noticed.
      if (at >= first_block) {
        EXPECT_EQ(used, 0u) << at;
      }
      // A flip in the headers may still give a tree, which then has to be freed.
      if (back != nullptr) ptree_free(back, nullptr);
    }
  }
  ptree_free(tree, nullptr);
}

std::vector<uint8_t> Compress(const std::string& input) {
  stage_detail::StageBytes out;
  EXPECT_TRUE(stage_detail::LzCompress(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &out));
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

std::string Decompress(const std::vector<uint8_t>& packed) {
  // Feeds the decoder one byte per call and answers false at the end of the data.
  struct Source {
    const std::vector<uint8_t>* data;
    size_t at = 0;
    static bool Next(void* context, uint8_t* b) {
      auto* s = static_cast<Source*>(context);
      if (s->at >= s->data->size()) return false;
      *b = (*s->data)[s->at++];
      return true;
    }
  } source{&packed};
  stage_detail::LzDecoder decoder(&Source::Next, &source);
  std::string out;
  // The odd size makes reads stop at places unrelated to the matches, so the decoder has to carry
  // on in the middle of one.
  uint8_t buffer[777];
  for (;;) {
    int64_t n = decoder.Read(buffer, sizeof(buffer));
    // Zero is the regular end and a negative value is corrupt data. Both leave the loop, but only
    // the negative one fails the test.
    if (n <= 0) {
      EXPECT_EQ(n, 0);
      break;
    }
    out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

// In the expected bytes below, a length byte is one less than its length: 0xFF stands for 256 and
// 0x2A for 43. With the literal that makes 1 + 256 + 43 = 300.
TEST_F(SerializerTest, CompressionTokens) {
  ASSERT_TRUE(ptree_set_stage_allocator(&std::malloc, &std::free));
  // A literal, a long match of 256 at distance 1, one of 43, the end token.
  EXPECT_EQ(Compress(std::string(300, 'a')),
            (std::vector<uint8_t>{0x55, 0x00, 'a', 0xFF, 0xF8, 0xFF, 0xFF, 0xF8, 0x2A, 0xFF, 0x00, 0x00}));
  // Empty input leaves only the end token, the same 0xFF 0x00 0x00 that closes the run above.
  EXPECT_EQ(Compress(""), (std::vector<uint8_t>{0x02, 0x00, 0xFF, 0x00, 0x00}));

  std::string mixed;
  // A pattern with a period of 9 whose letters move up by one every 5000 characters, so old
  // matches stop fitting and new ones must be found.
  for (int i = 0; i < 40000; ++i) mixed += static_cast<char>("abcabcabd"[i % 9] + (i / 5000));
  mixed += std::string(10000, '\0');
  for (int i = 0; i < 5000; ++i) mixed += static_cast<char>(i * 7919 >> 3);
  std::vector<uint8_t> packed = Compress(mixed);
  // The input has 55000 bytes, so the packed form must stay below 13750.
  EXPECT_LT(packed.size(), mixed.size() / 4);
  EXPECT_EQ(Decompress(packed), mixed);
  EXPECT_EQ(Decompress(Compress("ab")), "ab");
  // A reference before the start of the data is corrupt.
  std::vector<uint8_t> before_start{0x00, 0x00, 0x01, 0x00};
  struct Source {
    const std::vector<uint8_t>* data;
    size_t at = 0;
    static bool Next(void* context, uint8_t* b) {
      auto* s = static_cast<Source*>(context);
      if (s->at >= s->data->size()) return false;
      *b = (*s->data)[s->at++];
      return true;
    }
  } source{&before_start};
  // The decoder is driven directly, because Decompress counts a negative result as a test failure,
  // and here -1 is the expected answer.
  stage_detail::LzDecoder decoder(&Source::Next, &source);
  uint8_t out[4];
  EXPECT_EQ(decoder.Read(out, sizeof(out)), -1);
}

TEST_F(SerializerTest, ScramblingFollowsPieces) {
  // Pieces of odd length share a word across their boundary.
  PtScrambler whole, split;
  // Zero input makes the output show the bare scrambling bytes, so the two ways of cutting can be
  // compared.
  uint8_t a[6] = {}, b[6] = {};
  whole.Apply(a, 6);
  split.Apply(b, 3);
  split.Apply(b + 3, 3);
  EXPECT_EQ(std::memcmp(a, b, 2), 0);
  EXPECT_EQ(std::memcmp(a + 2, b + 2, 2), 0);  // the shared pair
  EXPECT_NE(std::memcmp(a + 4, b + 4, 2), 0);  // the word did not advance after it
  // Undoing takes a fresh scrambler and the same cuts of 3 and 3; applied to the 6 bytes at once
  // it would get the last pair wrong, as the comparison above shows.
  PtScrambler undo;
  undo.Apply(b, 3);
  undo.Apply(b + 3, 3);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), std::vector<uint8_t>(6, 0));
  // Pins the first word of the sequence, which writer and reader must agree on.
  EXPECT_EQ(a[0], 0xE1);
  EXPECT_EQ(a[1], 0xAC);
}

}  // namespace
}  // namespace zumio
