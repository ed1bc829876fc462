// The property-tree tests' sample tree, its text dump, and file bytes.
#include "engine/core/tests/ptree_test_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace zumio::test {

// Builds one fixed property tree and turns trees into text, so that tests can compare two trees by
// comparing strings. Dump walks a row of sibling nodes, DumpNode recurses through each subtree,
// and DumpValue prints one value as its id and raw bytes. The file helpers move whole files in and
// out as binary strings.
void InstallAllocator() {
  // The static's initializer runs on the first call only; later calls just assert the stored
  // result.
  static const bool installed = ptree_set_allocator(&std::malloc, &std::free);
  ASSERT_TRUE(installed);
}

PtNode* MakeSampleTree() {
  PtNode* root = ptree_add_node(nullptr, nullptr, 0x01080004, nullptr, 0);
  // The vendor keys node: an array of byte strings.
  PtNode* keys = ptree_add_node(root, nullptr, 0x6a080009, nullptr, 0);
  ptree_set_value(keys, nullptr, 0, "first key", 9);
  // The explicit length matters: the data starts with a zero byte, which would end a C string at
  // once.
  ptree_set_value(keys, nullptr, 0, "\x00\x01\x02", 3);

  PtNode* scalars = ptree_add_node(root, nullptr, PtId(2, 1), PtInt(0xAB), 1);
  ptree_add_value(scalars, nullptr, PtId(3, 2), PtInt(0xBEEF), 2);
  ptree_add_value(scalars, nullptr, PtId(5, 3), PtInt(0xDEADBEEF), 4);
  ptree_add_value(scalars, nullptr, PtId(10, 4), PtInt(1), 4);
  // Eight bytes go by address, since PtInt passes through uintptr_t and would lose the upper half
  // where pointers have 32 bits.
  uint64_t wide = 0x0123456789ABCDEFull;
  ptree_add_value(scalars, nullptr, PtId(11, 5), &wide, 8);
  uint8_t v16[16];
  for (int i = 0; i < 16; ++i) v16[i] = static_cast<uint8_t>(i * 17);
  ptree_add_value(scalars, nullptr, PtId(13, 6), v16, 16);
  ptree_add_value(scalars, nullptr, PtId(40, 7), "text value", 0);
  ptree_add_value(scalars, nullptr, PtId(41, 8), u"wide", 0);
  ptree_add_value(scalars, nullptr, PtId(42, 9), "\x01\x00\x02", 3);
  ptree_add_value(scalars, nullptr, PtId(1, 10), nullptr, 0);
  ptree_add_value(scalars, nullptr, PtId(40, 11), nullptr, 0);  // a missing string

  PtNode* arrays = ptree_add_node(root, nullptr, PtId(9, 2), PtInt(7), 4);
  uint8_t bytes[3] = {1, 2, 3};
  // Array sizes count bytes, not elements: here 3, then 4 for two shorts and 12 for three ints.
  ptree_add_value(arrays, nullptr, PtId(2, 1, true), bytes, 3);
  uint16_t shorts[2] = {0x1234, 0xFFFF};
  ptree_add_value(arrays, nullptr, PtId(4, 2, true), shorts, 4);
  uint32_t ints[3] = {1, 0x80000000u, 3};
  ptree_add_value(arrays, nullptr, PtId(14, 3, true), ints, 12);
  uint32_t bools[9] = {1, 0, 1, 1, 0, 0, 0, 1, 1};
  ptree_add_value(arrays, nullptr, PtId(10, 4, true), bools, sizeof(bools));
  uint64_t longs[2] = {1, ~0ull};
  ptree_add_value(arrays, nullptr, PtId(16, 5, true), longs, 16);
  ptree_add_value(arrays, nullptr, PtId(13, 6, true), v16, 16);
  PtValue* strings = ptree_add_value(arrays, nullptr, PtId(40, 7, true), "one", 3);
  ptree_array_insert(strings, -1, "two", 3);
  ptree_array_insert(strings, 0, "zero", 0);
  PtValue* wides = ptree_add_value(arrays, nullptr, PtId(41, 8, true), u"a", 2);
  ptree_array_insert(wides, -1, u"bc", 4);
  ptree_add_value(arrays, nullptr, PtId(42, 9, true), "blob", 4);

  PtNode* deep = ptree_add_node(arrays, nullptr, PtId(5, 3), PtInt(3), 4);
  ptree_add_node(deep, nullptr, PtId(5, 4), PtInt(4), 4);
  ptree_add_node(root, nullptr, PtId(40, 5), "last child", 0);
  return root;
}

namespace {

void DumpValue(const PtValue* value, std::ostringstream& out) {
  char id[16];
  std::snprintf(id, sizeof(id), "%08x", ptree_id_of(value));
  out << id << "=";
  // The first call passes no buffer and only asks for the size; the second fills the string, zero
  // bytes included.
  std::string data(ptree_value_get(value, nullptr, 0), '\0');
  if (!data.empty()) ptree_value_get(value, data.data(), static_cast<uint32_t>(data.size()));
  if (value->id & kPtArrayFlag) out << "[" << ptree_array_count(value) << "]";
  // Bytes must be unsigned here: a signed 0xFF would widen to ffffffff and be cut to "fff" by the
  // buffer.
  for (unsigned char c : data) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x", c);
    out << hex;
  }
  out << ";";
}

// The value after `value` in its node's list, or null at the node's internal
// value that ends the list.
PtValue* NextValue(PtValue* value) {
  // Steps back from the value to the link that embeds it, so the argument must be a value held in
  // a PtValueLink.
  auto* link = reinterpret_cast<PtValueLink*>(reinterpret_cast<uint8_t*>(value) - offsetof(PtValueLink, value));
  PtValueLink* next = link->next;
  if (next == nullptr || ptree_id_of(&next->value) == kPtEndOfValues) return nullptr;
  return &next->value;
}

// The node's own value comes first, then its other values, then its children, whose braces nest
// inside this pair.
void DumpNode(PtNode* node, std::ostringstream& out) {
  out << "{";
  DumpValue(ptree_node_value(node, nullptr), out);
  for (PtValue* v = ptree_first_value(ptree_node_value(node, nullptr)); v != nullptr; v = NextValue(v)) {
    DumpValue(v, out);
  }
  for (PtNode* c = ptree_first_child(node, nullptr, 0); c != nullptr; c = ptree_next_sibling(c, nullptr)) {
    DumpNode(c, out);
  }
  out << "}";
}

}  // namespace

std::string Dump(PtNode* node) {
  std::ostringstream out;
  // Starting at a child also dumps its later siblings, but not its earlier ones; null gives an
  // empty string.
  for (; node != nullptr; node = node->next_sibling) DumpNode(node, out);
  return out.str();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, just like an empty file.
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace zumio::test
