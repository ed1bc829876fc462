// Property trees: every value type through streams and files, paths, check
// words, corrupt streams, and the allocator pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/file/file_layer.h"
#include "engine/core/ptree/ptree.h"
#include "engine/core/ptree/serializer.h"
#include "engine/core/tests/ptree_test_util.h"

namespace zumio {
namespace {

using test::Dump;

// Each test in this fixture gets the allocator pair installed before its body runs, because a tree
// cannot be built without one. The allocator is shared by the whole process, not held by the
// fixture.
class PtreeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InstallAllocator(); }
  // The process id keeps test runs that share a temp folder from writing to the same file. The
  // name alone is made here; the test that creates the file must unlink it.
  std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/ptree-" + std::to_string(::getpid()) + "-" + name;
  }
};

// A sink for the stream writer. Out is static because the writer takes a plain function and a
// context pointer, so the Collect object travels as that pointer and must outlive the write call.
struct Collect {
  std::string bytes;
  static int64_t Out(void* context, const void* data, size_t n) {
    static_cast<Collect*>(context)->bytes.append(static_cast<const char*>(data), n);
    // Reports the full piece as taken.
    return static_cast<int64_t>(n);
  }
};

// Writes the tree twice, first through the sink and then with no buffer to measure it. The sink's
// size is compared after the second run, so a measuring run that handed over bytes would fail here
// as well. The caller's options are copied, which keeps its filters while the output fields are
// replaced. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string Stream(PtNode* tree, const PtWriteOptions* base = nullptr) {
  Collect collect;
  PtWriteOptions options = base != nullptr ? *base : PtWriteOptions{};
  options.output = Collect::Out;
  options.context = &collect;
  uint8_t buffer[100];  // small, so the output is handed over in pieces
  size_t count = 0;
  EXPECT_TRUE(ptree_write_stream(tree, nullptr, &options, buffer, sizeof(buffer), &count));
  size_t measured = 0;
  EXPECT_TRUE(ptree_write_stream(tree, nullptr, &options, nullptr, 0, &measured));
  EXPECT_EQ(count, collect.bytes.size());
  EXPECT_EQ(measured, count);
  return collect.bytes;
}

// Gives the reader a private copy of the whole stream, so the caller's string stays unchanged.
// That copy is gone on return, so the tree must own its data for a later Dump to work. The caller
// frees the result, which is null when the stream is refused.
PtNode* Parse(const std::string& stream) {
  std::vector<uint8_t> buffer(stream.begin(), stream.end());
  return ptree_read_stream(nullptr, buffer.data(), buffer.size(), buffer.size(), nullptr);
}

// Trees are compared through their text dumps. The file half starts with a null pointer, which
// makes the reader hand back a new tree.
TEST_F(PtreeTest, ValuesOfEveryTypeSurviveTheStreamAndFiles) {
  PtNode* tree = test::MakeSampleTree();
  ASSERT_NE(tree, nullptr);
  std::string before = Dump(tree);
  PtNode* back = Parse(Stream(tree));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Dump(back), before);
  ptree_free(back, nullptr);

  std::string path = TempPath("tree.bin");
  ASSERT_TRUE(ptree_write_file(path.c_str(), tree, "header text"));
  PtNode* read = nullptr;
  ASSERT_TRUE(ptree_read_file(path.c_str(), &read));
  EXPECT_EQ(Dump(read), before);
  PtFileHeader header{};
  char* text = nullptr;
  ASSERT_TRUE(ptree_read_header(path.c_str(), &header, &text));
  // Four bytes are compared rather than a string, so no terminator is needed after the magic.
  EXPECT_EQ(std::memcmp(header.magic, "QXsw", 4), 0);
  EXPECT_STREQ(text, "header text");
  // The header text is a buffer of its own and is released apart from the trees.
  ptree_free_buffer(text);

  // Read again into an existing tree: attached as its last child.
  PtNode* holder = ptree_add_node(nullptr, nullptr, PtId(1, 99), nullptr, 0);
  ASSERT_TRUE(ptree_read_file(path.c_str(), &holder));
  EXPECT_EQ(ptree_node_id(ptree_last_child(holder, nullptr, 0), nullptr), 0x01080004u);
  // The file must still exist at this point, or the read would fail for the wrong reason; that is
  // why the unlink comes after it.
  EXPECT_FALSE(ptree_read_file(path.c_str(), &holder));  // that id is taken now
  ::unlink(path.c_str());
  ptree_free(holder, nullptr);
  ptree_free(read, nullptr);
  ptree_free(tree, nullptr);
}

// Covers codes 2 to 17 and 40 to 42, giving each a node with a scalar and an array of the same
// type. The counter gives sibling nodes different id numbers. The result goes through both the
// stream and the flat image.
TEST_F(PtreeTest, EveryTypeCodeRoundTrips) {
  PtNode* root = ptree_add_node(nullptr, nullptr, PtId(1, 1), nullptr, 0);
  const uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint32_t number = 1;
  for (uint32_t code = 2; code <= 42; ++code) {
    if (code > 17 && code < 40) continue;
    PtNode* node = ptree_add_node(root, nullptr, PtId(code, number++), nullptr, 0);
    ASSERT_NE(node, nullptr) << code;
    PtValue* own = ptree_node_value(node, nullptr);
    if (code == 40) {
      ASSERT_TRUE(ptree_value_set(own, "scalar", 0));
    } else if (code == 41) {
      ASSERT_TRUE(ptree_value_set(own, u"scalar", 0));
    } else if (code == 42 || code == 13 || code == 11 || code == 12 || code == 16 || code == 17) {
      // The raw types get 5 bytes for code 42, 16 for code 13 and 8 for the rest.
      ASSERT_TRUE(ptree_value_set(own, raw, code == 42 ? 5 : (code == 13 ? 16 : 8))) << code;
    } else {
      // A read without a buffer tells the width to set. The constant has its top bit set at the
      // usual widths: its low byte is 0x85, its low two bytes 0x8485 and its low four 0x82838485,
      // so lost or wrongly extended high bits would show in the dump. Code 10 is a flag and gets
      // 1.
      uint32_t size = ptree_value_get(own, nullptr, 0);
      ASSERT_TRUE(ptree_value_set(own, PtInt(code == 10 ? 1 : 0x8182838485ull), size)) << code;
    }
    PtValue* array = ptree_add_value(node, nullptr, PtId(code, 0x777, true), nullptr, 0);
    ASSERT_NE(array, nullptr) << code;
    if (code == 40) {
      ASSERT_TRUE(ptree_array_insert(array, -1, "x", 1));
      ASSERT_TRUE(ptree_array_insert(array, -1, "yz", 0));
    } else if (code == 41) {
      ASSERT_TRUE(ptree_array_insert(array, -1, u"x", 0));
    } else if (code == 42) {
      ASSERT_TRUE(ptree_array_insert(array, -1, raw, 7));
    } else if (code == 10) {
      // In memory a flag takes a 32-bit word, so four flags are passed as 16 bytes, although the
      // stream packs them into bits.
      const uint32_t flags[4] = {1, 0, 1, 1};
      ASSERT_TRUE(ptree_array_insert(array, -1, flags, sizeof(flags)));
    } else {
      // Sixteen bytes divide evenly into elements of 1, 2, 4, 8 or 16 bytes, so one source serves
      // all the fixed widths.
      ASSERT_TRUE(ptree_array_insert(array, -1, raw, 16)) << code;
    }
  }
  std::string before = Dump(root);
  PtNode* back = Parse(Stream(root));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Dump(back), before);
  ptree_free(back, nullptr);
  back = nullptr;
  // The first call has no buffer and returns the size needed. The second must fill exactly that
  // much, and reading must consume exactly that much.
  size_t size = ptree_serialize(nullptr, 0, root, "all");
  std::vector<uint8_t> image(size);
  ASSERT_EQ(ptree_serialize(image.data(), size, root, "all"), size);
  ASSERT_EQ(ptree_deserialize(image.data(), size, &back), size);
  EXPECT_EQ(Dump(back), before);
  ptree_free(back, nullptr);
  // Type codes outside the table are refused.
  EXPECT_EQ(ptree_add_node(root, nullptr, PtId(20, 1), nullptr, 0), nullptr);
  // Code 1 is accepted for a node, as the root shows, but not for an array value.
  EXPECT_EQ(ptree_add_value(root, nullptr, PtId(1, 5, true), nullptr, 0), nullptr);
  ptree_free(root, nullptr);
}

TEST_F(PtreeTest, ValueAccessAndPaths) {
  PtNode* tree = test::MakeSampleTree();
  // A path is a list of ids leading down from the start node and ended by 0.
  const uint32_t to_scalars[] = {PtId(2, 1), 0};
  uint32_t v32 = 0;
  EXPECT_EQ(ptree_get_value(tree, to_scalars, PtId(5, 3), &v32, 4), 4u);
  EXPECT_EQ(v32, 0xDEADBEEFu);
  EXPECT_EQ(ptree_get_value(tree, to_scalars, PtId(5, 3), &v32, 3), 0u);  // needs exactly its width
  uint8_t v8 = 0;
  EXPECT_EQ(ptree_get_value(tree, to_scalars, kPtOwnValue, &v8, 1), 1u);
  EXPECT_EQ(v8, 0xAB);
  char small[5];
  // The return value is the full size of 11, while the five-byte buffer gets four characters and a
  // terminator. A caller can detect a cut string by comparing the two.
  EXPECT_EQ(ptree_get_value(tree, to_scalars, PtId(40, 7), small, sizeof(small)), 11u);
  EXPECT_STREQ(small, "text");
  EXPECT_EQ(ptree_value_type(tree, to_scalars, PtId(41, 8)), 41u);
  // A value that does not exist is reported with kPtOwnValue in place of a type code.
  EXPECT_EQ(ptree_value_type(tree, to_scalars, PtId(41, 77)), kPtOwnValue);
  // Bit 31 is not part of an id.
  EXPECT_NE(ptree_find(tree, (const uint32_t[]){PtId(2, 1) | 0x80000000u, 0}), nullptr);

  const uint32_t to_strings[] = {PtId(9, 2), 0};
  PtValue* strings = ptree_find_value(tree, to_strings, PtId(40, 7, true));
  ASSERT_EQ(ptree_array_count(strings), 3u);
  char element[8];
  EXPECT_EQ(ptree_array_get(strings, 1, element, sizeof(element)), 4u);
  EXPECT_STREQ(element, "one");
  char all[32];
  // Strings are joined with their terminators: 5 + 4 + 4 = 13 bytes.
  EXPECT_EQ(ptree_value_get(strings, all, sizeof(all)), 13u);
  EXPECT_EQ(std::string(all, 13), std::string("zero\0one\0two\0", 13));
  PtValue* ints = ptree_find_value(tree, to_strings, PtId(14, 3, true));
  uint32_t two[2];
  // From index 1 there are two 4-byte elements left; 11 bytes of room hold both, and the 3 spare
  // bytes stay unused.
  EXPECT_EQ(ptree_array_get(ints, 1, two, 11), 8u);  // whole elements only
  EXPECT_EQ(two[0], 0x80000000u);
  EXPECT_EQ(ptree_array_get(ints, 0, nullptr, 0), 12u);

  // The child-by-index step follows a node's 8-bit value.
  PtNode* chooser = ptree_add_node(tree, nullptr, PtId(7, 50), PtInt(1), 1);
  // The chooser's value is 1 and children count from 0, so the step lands on the second child,
  // PtId(5, 2).
  ptree_add_node(chooser, nullptr, PtId(5, 1), PtInt(10), 4);
  ptree_add_node(chooser, nullptr, PtId(5, 2), PtInt(20), 4);
  const uint32_t by_index[] = {PtId(7, 50), kPtChildByIndex, 0};
  EXPECT_EQ(ptree_node_id(tree, by_index), PtId(5, 2));

  // Duplicates are refused and leave the tree as it was.
  std::string before = Dump(tree);
  EXPECT_EQ(ptree_add_node(tree, nullptr, PtId(2, 1) | 0x80000000u, nullptr, 0), nullptr);
  EXPECT_EQ(ptree_add_value(tree, to_scalars, PtId(5, 3), PtInt(1), 4), nullptr);
  EXPECT_EQ(ptree_add_value(tree, to_scalars, PtId(2, 1), PtInt(1), 1), nullptr);   // its own id
  EXPECT_EQ(ptree_add_value(tree, to_scalars, PtId(5, 99), PtInt(1), 3), nullptr);  // wrong width
  EXPECT_EQ(Dump(tree), before);

  // Moving nodes around.
  PtNode* last = ptree_last_child(tree, nullptr, 0);
  PtNode* scalars = ptree_find(tree, to_scalars);
  EXPECT_EQ(ptree_prev_sibling(scalars, nullptr), ptree_first_child(tree, nullptr, 0));
  EXPECT_EQ(ptree_parent(scalars, nullptr), tree);
  // Attaching moves a node that already has a parent; no detach is needed first.
  ASSERT_EQ(ptree_attach(last, nullptr, scalars, 0), scalars);
  EXPECT_EQ(ptree_parent(scalars, nullptr), last);
  EXPECT_EQ(ptree_attach(scalars, nullptr, tree, 0), nullptr);  // no cycles
  // With the sibling flag the node goes beside last instead of under it, which makes it the last
  // child of the tree.
  ASSERT_EQ(ptree_attach(last, nullptr, scalars, kPtSiblingFlag), scalars);
  EXPECT_EQ(ptree_last_child(tree, nullptr, 0), scalars);
  EXPECT_EQ(ptree_detach(scalars, nullptr), scalars);
  EXPECT_EQ(ptree_parent(scalars, nullptr), nullptr);
  EXPECT_EQ(ptree_value_node(ptree_node_value(scalars, nullptr)), scalars);
  // Once detached, the node no longer belongs to the tree, so it has to be freed separately.
  EXPECT_EQ(ptree_free(scalars, nullptr), 1);
  ptree_free(tree, nullptr);
}

TEST_F(PtreeTest, StreamDetails) {
  PtNode* node = ptree_add_node(nullptr, nullptr, PtId(1, 1), nullptr, 0);
  // Nine flags are one more than a byte holds. Flags 0 and 8 are set, so the packed bits are 0x01
  // in the first byte and 0x01 in the second.
  uint32_t bools[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  ptree_add_value(node, nullptr, PtId(10, 2, true), bools, sizeof(bools));
  std::string stream = Stream(node);
  // head (10), flags, id, the value: id, count 9, step 1, two bytes of bits.
  const std::string value("\x02\x00\x00\x4a\x09\x00\x01\x00\x01\x01", 10);
  EXPECT_NE(stream.find(value), std::string::npos);
  ptree_free(node, nullptr);

  // A missing string reads back as missing; one of 0xFFFF bytes cannot be written.
  node = ptree_add_node(nullptr, nullptr, PtId(40, 1), nullptr, 0);
  stream = Stream(node);
  // The id 0x28000001 is stored low byte first, with 0x28 being code 40. The length 0xFFFF stands
  // for a missing string, which is why a real string of that length cannot be written and 0xFFFE
  // is the longest that can.
  EXPECT_NE(stream.find(std::string("\x01\x00\x00\x28\xff\xff", 6)), std::string::npos);
  PtNode* back = Parse(stream);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ptree_get_value(back, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(ptree_node_value(back, nullptr)->data.str, nullptr);
  ptree_free(back, nullptr);
  std::string long_text(0xFFFF, 'x');
  // Setting the long value succeeds in memory; the limit applies when the stream is written.
  ASSERT_TRUE(ptree_set_value(node, nullptr, 0, long_text.data(), 0xFFFF));
  EXPECT_FALSE(ptree_write_stream(node, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_TRUE(ptree_set_value(node, nullptr, 0, long_text.data(), 0xFFFE));
  EXPECT_TRUE(ptree_write_stream(node, nullptr, nullptr, nullptr, 0, nullptr));

  // Include and exclude lists.
  PtNode* tree = test::MakeSampleTree();
  const uint32_t only[] = {PtId(5, 3), 0};
  PtWriteOptions options;
  options.include = only;
  PtNode* filtered = Parse(Stream(tree, &options));
  ASSERT_NE(filtered, nullptr);
  const uint32_t to_scalars[] = {PtId(2, 1), 0};
  // The node on the way to the included value is still written, so the path to it resolves after
  // filtering.
  EXPECT_NE(ptree_find_value(filtered, to_scalars, PtId(5, 3)), nullptr);
  EXPECT_EQ(ptree_find_value(filtered, to_scalars, PtId(40, 7)), nullptr);
  EXPECT_EQ(ptree_get_value(filtered, to_scalars, 0, nullptr, 0), 1u);  // own value not written: zero
  ptree_free(filtered, nullptr);
  ptree_free(tree, nullptr);
  ptree_free(node, nullptr);
}

TEST_F(PtreeTest, CheckWordsGuardTheStream) {
  PtNode* node = ptree_add_node(nullptr, nullptr, PtId(42, 1), nullptr, 0);
  std::string blob(3000, 'b');
  ASSERT_TRUE(ptree_set_value(node, nullptr, 0, blob.data(), 3000));
  std::string stream = Stream(node);
  // Head 10, flags 1, id 4, length 2, data 3000 and the word ending the values 4 make 3021 bytes.
  // Three check words of 4 bytes bring the stream to 3033.
  ASSERT_EQ(stream.size(), 10 + 1 + 4 + 2 + 3000 + 4 + 2 * 4 + 4u);  // two interval words and a last one
  PtNode* back = Parse(stream);
  ASSERT_NE(back, nullptr);
  ptree_free(back, nullptr);
  std::string bad = stream;
  bad[1021] ^= 1;  // the check word before the 1021st stream byte
  EXPECT_EQ(Parse(bad), nullptr);
  ptree_free(node, nullptr);

  // A stream with interval 0 has no check words.
  node = ptree_add_node(nullptr, nullptr, PtId(5, 1), PtInt(5), 4);
  stream = Stream(node);
  // This short stream has one check word, at its end. Dropping it and zeroing the interval, bytes
  // 6 to 9 of the head, gives a valid stream without checks.
  std::string plain = stream.substr(0, stream.size() - 4);
  std::memset(plain.data() + 6, 0, 4);
  back = Parse(plain);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Dump(back), Dump(node));
  ptree_free(back, nullptr);
  ptree_free(node, nullptr);
}

TEST_F(PtreeTest, CorruptStreamsAndFilesFailCleanly) {
  PtNode* tree = test::MakeSampleTree();
  std::string stream = Stream(tree);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    EXPECT_EQ(Parse(stream.substr(0, cut)), nullptr) << cut;
  }
  for (size_t at = 0; at < stream.size(); ++at) {
    std::string bad = stream;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    PtNode* read = Parse(bad);
    // Damage in the first ten bytes may or may not be noticed, so there the result is just freed
    // if a tree comes back.
    if (at >= 10) {
      EXPECT_EQ(read, nullptr) << at;  // every byte after the head is under a check word
    }
    if (read != nullptr) ptree_free(read, nullptr);
  }

  std::string path = TempPath("corrupt.bin");
  ASSERT_TRUE(ptree_write_file(path.c_str(), tree, "h"));
  std::string file = test::ReadFileBytes(path);
  // The 1 is the length of the header text "h", with six bytes before it and six after, so the
  // stream starts at offset 13. The cuts below fall inside the header, right after the text, at
  // the stream's start, inside its head and one byte before the end.
  const size_t stream_start = 6 + 1 + 6;
  for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, stream_start, stream_start + 5, file.size() - 1}) {
    test::WriteFileBytes(path, file.substr(0, cut));
    PtNode* read = nullptr;
    EXPECT_FALSE(ptree_read_file(path.c_str(), &read)) << cut;
    EXPECT_EQ(read, nullptr);
  }
  std::string bad_magic = file;
  bad_magic[0] = 'X';
  test::WriteFileBytes(path, bad_magic);
  PtNode* read = nullptr;
  EXPECT_FALSE(ptree_read_file(path.c_str(), &read));
  ::unlink(path.c_str());

  // Hostile nesting is refused, not followed down the stack.
  std::string deep = stream.substr(0, 10);
  // Interval 0 turns the check words off, so the refusal must come from the nesting and not from a
  // failed check.
  std::memset(deep.data() + 6, 0, 4);
  // Each 9-byte step is a flags byte of 2, the id 0x01000001 and the word that ends the values.
  // Repeating it makes every node the child of the one before.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x02\x01\x00\x00\x01\x01\x00\x00\x09", 9);
  EXPECT_EQ(Parse(deep), nullptr);
  // Bad flags, an unknown type and a duplicate id.
  const std::string head("\xad\xad\x01\x00\x00\x00\x00\x00\x00\x00", 10);
  const std::string end_values("\x01\x00\x00\x09", 4);
  EXPECT_EQ(Parse(head + std::string("\x08\x01\x00\x00\x01", 5) + end_values), nullptr);
  EXPECT_EQ(Parse(head + std::string("\x00\x01\x00\x00\x20", 5) + end_values), nullptr);
  // Flag 4 announces a following sibling. This stream and the accepted one below differ only in
  // the second node's number, 1 against 2, so the duplicate id is what gets refused.
  EXPECT_EQ(Parse(head + std::string("\x04\x01\x00\x00\x01", 5) + end_values + std::string("\x00\x01\x00\x00\x01", 5) +
                  end_values + "\xff"),
            nullptr);
  PtNode* pair = Parse(head + std::string("\x04\x01\x00\x00\x01", 5) + end_values +
                       std::string("\x00\x02\x00\x00\x01", 5) + end_values + "\xff");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(ptree_node_id(ptree_next_sibling(pair, nullptr), nullptr), 0x01000002u);
  ptree_free(pair, nullptr);
  ptree_free(tree, nullptr);
}

// The order of steps matters because the pair is global to the process. A different pair is
// refused until the installed one is cleared, while installing the same pair again succeeds. The
// last step puts malloc and free back for whatever runs next.
TEST(PtreeAllocator, ADifferentPairIsRefusedWhileOneIsInstalled) {
  test::InstallAllocator();
  // These wrappers behave just like malloc and free but have other addresses, so the refusal shows
  // that pairs are compared by address.
  auto other_alloc = [](size_t n) { return std::malloc(n); };
  auto other_free = [](void* p) { std::free(p); };
  EXPECT_FALSE(ptree_set_allocator(other_alloc, other_free));
  EXPECT_TRUE(ptree_set_allocator(&std::malloc, &std::free));
  ASSERT_TRUE(ptree_clear_allocator(true));
  EXPECT_EQ(ptree_add_node(nullptr, nullptr, PtId(1, 1), nullptr, 0), nullptr);  // nothing to allocate with
  // Clearing fails when no pair is installed.
  EXPECT_FALSE(ptree_clear_allocator(true));
  EXPECT_TRUE(ptree_set_allocator(other_alloc, other_free));
  ASSERT_TRUE(ptree_clear_allocator(true));
  EXPECT_TRUE(ptree_set_allocator(&std::malloc, &std::free));
}

}  // namespace
}  // namespace zumio
