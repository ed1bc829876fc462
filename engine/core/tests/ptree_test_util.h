#pragma once

#include <cstdlib>
#include <string>

#include "engine/core/ptree/ptree.h"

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
