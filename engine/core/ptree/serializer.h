#pragma once
// Property trees as byte images and files behind stream stages.

#include <cstddef>
#include <cstdint>

#include "engine/core/ptree/ptree.h"

// Property trees as byte images in memory (behind a chain of stream stages:
// scrambling, checked blocks, compression) and as stage-less files.

namespace zumio {

enum PtStageType : uint16_t {
  kStageNone = 0,
  kStageCompression = 1,
  kStageCheckedBlocks = 2,
  kStageNoneAlias = 3,
  kStageScrambling = 4,
};

inline constexpr uint32_t kStageWindow = 8192;
inline constexpr uint32_t kStageBlockSize = 1024;
inline constexpr size_t kStageStreamBuffer = 16384;
inline constexpr uint16_t kScrambleSeed = 0xACE1;

bool ptree_write_file(const char* path, PtNode* tree, const char* header_text);
// Returns the bytes of the image (with no buffer: the size it needs); 0 on failure.
size_t ptree_serialize(uint8_t* buffer, size_t size, PtNode* tree, const char* header_text);
// Returns the bytes consumed; 0 on failure.
size_t ptree_deserialize(const uint8_t* buffer, size_t size, PtNode** tree);
size_t ptree_read_memory_header(const uint8_t* buffer, size_t size, PtFileHeader* header, char** text);

// The stage registry: one prototype per stage type, for writing or reading.
struct PtStageRegistry;
PtStageRegistry* ptree_registry_create(bool writing);
bool ptree_registry_register(PtStageRegistry* registry, uint16_t type);
void ptree_registry_release(PtStageRegistry* registry);

// The 16-bit keystream of the scrambling stage, applied to one piece.
struct PtScrambler {
  uint16_t word = kScrambleSeed;
  bool mid_word = false;
  void Apply(uint8_t* data, size_t n);
};

}  // namespace zumio
