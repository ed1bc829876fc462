// libFuzzer target: property trees read from bytes. An even first byte reads
// a memory image (header, then the chain of stream stages: scrambling,
// checked blocks, compression); an odd one reads a bare tree stream refilled
// in pieces whose size the byte picks. A tree that reads must write again and
// read back from its own image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/ptree/ptree.h"
#include "engine/core/ptree/serializer.h"

namespace {

using namespace zumio;

struct Pieces {
  const uint8_t* data;
  size_t left;
  size_t piece;
};

int64_t ReadPiece(void* context, void* buffer, size_t size) {
  auto* pieces = static_cast<Pieces*>(context);
  const size_t n = std::min({size, pieces->left, pieces->piece});
  std::copy(pieces->data, pieces->data + n, static_cast<uint8_t*>(buffer));
  pieces->data += n;
  pieces->left -= n;
  return static_cast<int64_t>(n);
}

// Writes the tree as an image and reads it back; both must succeed.
void RoundTrip(PtNode* tree) {
  const size_t size = ptree_serialize(nullptr, 0, tree, "fuzz");
  if (size == 0) std::abort();
  std::vector<uint8_t> image(size);
  if (ptree_serialize(image.data(), image.size(), tree, "fuzz") != size) std::abort();
  PtNode* back = nullptr;
  if (ptree_deserialize(image.data(), image.size(), &back) != size || back == nullptr) std::abort();
  ptree_free(back, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = ptree_set_allocator(&std::malloc, &std::free);
  if (!installed || size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  PtNode* tree = nullptr;
  if ((mode & 1) == 0) {
    if (ptree_deserialize(data, size, &tree) == 0) tree = nullptr;
  } else {
    Pieces pieces{data, size, size_t(1) + (mode >> 1)};
    PtReadState state{ReadPiece, &pieces};
    std::vector<uint8_t> buffer(256);
    tree = ptree_read_stream(&state, buffer.data(), 0, buffer.size(), nullptr);
  }
  if (tree != nullptr) {
    RoundTrip(tree);
    ptree_free(tree, nullptr);
  }
  return 0;
}
