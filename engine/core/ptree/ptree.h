#pragma once
// Property trees: nodes, typed values and the calls that build, walk and
// free them.

#include <cstddef>
#include <cstdint>

// Property trees: typed hierarchies where every node has one value named by
// a 32-bit property id, any number of further values and child nodes. All
// memory comes from allocation functions that the user installs first.
//
// Property id: bit 31 is ignored, bit 30 marks an array, bits 24..29 are the
// type code, bits 0..23 the property number.

namespace zumio {

inline constexpr uint32_t kPtIdentityMask = 0x7FFFFFFFu;
inline constexpr uint32_t kPtArrayFlag = 0x40000000u;
inline constexpr uint32_t kPtEndOfValues = 0x09000001u;  // also the node's internal value
inline constexpr uint32_t kPtChildByIndex = 0x07000001u;
inline constexpr uint32_t kPtOwnValue = 0x01000000u;
inline constexpr uint32_t kPtSiblingFlag = 4;  // ptree_attach, ptree_first_child, ptree_last_child

inline constexpr uint32_t PtTypeOf(uint32_t id) { return (id >> 24) & 0x3F; }

struct PtNode;

struct PtBytes {
  uint32_t length;
  uint8_t* data;
};

struct PtArray {
  uint32_t count;
  uint32_t capacity;
  uint16_t step;
  uint16_t width;
  void* elements;
};

struct PtValue {
  uint32_t id;
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    uint8_t v16[16];
    char* str;
    char16_t* wstr;
    PtBytes bytes;
    PtArray array;
    PtNode* node;  // the internal value of a node
  } data;
};

struct PtValueLink {
  PtValueLink* next;
  PtValue value;
};

struct PtNode {
  PtNode* parent;
  PtNode* first_child;
  PtNode* next_sibling;
  PtValueLink* values;  // further values, ending with the internal value
  PtValue own;
};

// Allocation hooks.
using PtAllocFn = void* (*)(size_t size);
using PtFreeFn = void (*)(void* block);
bool ptree_set_allocator(PtAllocFn alloc, PtFreeFn free);
bool ptree_clear_allocator(bool nodes_too);
bool ptree_set_stage_allocator(PtAllocFn alloc, PtFreeFn free);
void* ptree_alloc_buffer(size_t size);  // read-buffer pair
void ptree_free_buffer(void* block);
void* ptree_alloc_node(size_t size);  // node pair
void ptree_free_node(void* block);
void* ptree_alloc_stage(size_t size);  // stage pair
void ptree_free_stage(void* block);

// Tree operations; a null path means the node itself.
PtNode* ptree_add_node(PtNode* node, const uint32_t* path, uint32_t id, const void* data, uint32_t length);
PtValue* ptree_add_value(PtNode* node, const uint32_t* path, uint32_t id, const void* data, uint32_t length);
bool ptree_set_value(PtNode* node, const uint32_t* path, uint32_t value_id, const void* data, uint32_t length);
uint32_t ptree_get_value(PtNode* node, const uint32_t* path, uint32_t value_id, void* buffer, uint32_t size);
PtNode* ptree_find(PtNode* node, const uint32_t* path);
PtValue* ptree_find_value(PtNode* node, const uint32_t* path, uint32_t value_id);
PtValue* ptree_node_value(PtNode* node, const uint32_t* path);
PtNode* ptree_attach(PtNode* node, const uint32_t* path, PtNode* new_node, uint32_t flags);
PtNode* ptree_detach(PtNode* node, const uint32_t* path);
int ptree_free(PtNode* node, const uint32_t* path);
PtNode* ptree_parent(PtNode* node, const uint32_t* path);
PtNode* ptree_first_child(PtNode* node, const uint32_t* path, uint32_t flags);
PtNode* ptree_last_child(PtNode* node, const uint32_t* path, uint32_t flags);
PtNode* ptree_next_sibling(PtNode* node, const uint32_t* path);
PtNode* ptree_prev_sibling(PtNode* node, const uint32_t* path);
uint32_t ptree_node_id(PtNode* node, const uint32_t* path);
uint32_t ptree_value_type(PtNode* node, const uint32_t* path, uint32_t value_id);
uint32_t ptree_type_of(const PtValue* value);
uint32_t ptree_id_of(const PtValue* value);

// Values and arrays.
bool ptree_value_set(PtValue* value, const void* data, uint32_t length);
uint32_t ptree_value_get(const PtValue* value, void* buffer, uint32_t size);
uint32_t ptree_array_count(const PtValue* value);
uint32_t ptree_array_step(PtValue* value, uint32_t new_step);
bool ptree_array_reserve(PtValue* value, uint32_t extra);
bool ptree_array_insert(PtValue* value, int32_t index, const void* data, uint32_t length);
uint32_t ptree_array_get(const PtValue* value, uint32_t index, void* buffer, uint32_t size);
void ptree_array_clear(PtValue* value);
void ptree_value_clear(PtValue* value);
PtValue* ptree_first_value(PtValue* own);
PtNode* ptree_value_node(PtValue* own);

// Streams. A reader fills up to `size` bytes and returns the count (0 at
// the end) or a negative number; an output function must take every byte.
using PtReadFn = int64_t (*)(void* context, void* buffer, size_t size);
using PtWriteFn = int64_t (*)(void* context, const void* data, size_t size);

struct PtReadState {
  PtReadFn read = nullptr;  // refills the buffer when it runs empty; may be null
  void* context = nullptr;
};

struct PtWriteOptions {
  const uint32_t* include = nullptr;  // zero-terminated ids, null for all
  const uint32_t* exclude = nullptr;
  bool siblings = true;
  PtWriteFn output = nullptr;
  void* context = nullptr;
};

struct PtFileHeader {
  char magic[4];
  uint16_t text_length;
};

inline constexpr uint32_t kPtCheckInterval = 1020;

// Parses a tree stream from `buffer` (holding `size` bytes) and refills it
// through the state's reader. Null on any malformed byte.
PtNode* ptree_read_stream(PtReadState* state, uint8_t* buffer, size_t size, size_t capacity, size_t* count_read);
bool ptree_write_stream(PtNode* tree, const uint32_t* path, const PtWriteOptions* options, uint8_t* buffer, size_t size,
                        size_t* count);

bool ptree_read_file(const char* path, PtNode** tree);
bool ptree_read_header(const char* path, PtFileHeader* header, char** text);

}  // namespace zumio
