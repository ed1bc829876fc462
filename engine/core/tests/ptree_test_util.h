#pragma once
// Helpers of the property-tree tests: ids, a sample tree and its text dump.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/ptree/ptree.h"

namespace zumio {

// An id of the type, the number and, when asked, the array flag.
inline constexpr uint32_t PtId(uint32_t type, uint32_t number, bool array = false) {
  return (type << 24) | (array ? kPtArrayFlag : 0) | (number & 0xFFFFFF);
}

// Small integers go in the data argument itself.
inline const void* PtInt(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }

}  // namespace zumio

// Helpers shared by the property-tree tests.
namespace zumio::test {

// Installs malloc/free as the tree's allocation functions once.
void InstallAllocator();

// A tree holding a value of every type, scalar and array.
PtNode* MakeSampleTree();

// A text form of a tree (ids, values, children in order) for comparisons.
std::string Dump(PtNode* node);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& data);

}  // namespace zumio::test
