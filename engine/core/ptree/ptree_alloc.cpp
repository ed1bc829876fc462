// The installed allocation pairs of property-tree buffers, nodes and
// stages.
#include "engine/core/ptree/ptree.h"

namespace zumio {
namespace {

struct Pair {
  PtAllocFn alloc = nullptr;
  PtFreeFn free = nullptr;
};

// Process-wide, like the user that installs them.
Pair g_buffers;
Pair g_nodes;
Pair g_stages;

bool Install(Pair* pair, PtAllocFn alloc, PtFreeFn free) {
  if (pair->alloc != nullptr && (pair->alloc != alloc || pair->free != free)) return false;
  pair->alloc = alloc;
  pair->free = free;
  return true;
}

void* Allocate(const Pair& pair, size_t size) { return pair.alloc != nullptr ? pair.alloc(size) : nullptr; }
void Release(const Pair& pair, void* block) {
  if (block != nullptr && pair.free != nullptr) pair.free(block);
}

}  // namespace

bool ptree_set_allocator(PtAllocFn alloc, PtFreeFn free) {
  if (alloc == nullptr || free == nullptr) return false;
  bool buffers_free = g_buffers.alloc == nullptr || (g_buffers.alloc == alloc && g_buffers.free == free);
  bool nodes_free = g_nodes.alloc == nullptr || (g_nodes.alloc == alloc && g_nodes.free == free);
  if (!buffers_free || !nodes_free) return false;
  return Install(&g_buffers, alloc, free) && Install(&g_nodes, alloc, free);
}

bool ptree_clear_allocator(bool nodes_too) {
  if (g_buffers.alloc == nullptr || g_buffers.free == nullptr) return false;
  // The serializer took its stage pair from these; it goes with them, so a
  // user who installs another pair later can serialize again.
  if (g_stages.alloc == g_buffers.alloc && g_stages.free == g_buffers.free) g_stages = {};
  g_buffers = {};
  if (nodes_too) g_nodes = {};
  return true;
}

bool ptree_set_stage_allocator(PtAllocFn alloc, PtFreeFn free) {
  if (alloc == nullptr || free == nullptr) return false;
  return Install(&g_stages, alloc, free);
}

void* ptree_alloc_buffer(size_t size) { return Allocate(g_buffers, size); }
void ptree_free_buffer(void* block) { Release(g_buffers, block); }
void* ptree_alloc_node(size_t size) { return Allocate(g_nodes, size); }
void ptree_free_node(void* block) { Release(g_nodes, block); }
void* ptree_alloc_stage(size_t size) { return Allocate(g_stages, size); }
void ptree_free_stage(void* block) { Release(g_stages, block); }

// The serializer installs the stage pair from the read-buffer pair.
bool ptree_stage_allocator_from_buffers() { return ptree_set_stage_allocator(g_buffers.alloc, g_buffers.free); }

}  // namespace zumio
