// Inside the property-tree library: value kinds by type code and the helpers
// that the tree, value and stream files share.
#pragma once

#include <cstdint>

#include "engine/core/ptree/ptree.h"

namespace zumio::ptree_detail {

enum class Kind { kNone, kInt8, kInt16, kInt32, kBool, kInt64, kValue16, kString, kWideString, kBytes, kInvalid };

Kind KindOf(uint32_t type_code);
inline bool IsArray(uint32_t id) { return (id & kPtArrayFlag) != 0; }
inline uint32_t Identity(uint32_t id) { return id & kPtIdentityMask; }
inline bool SameId(uint32_t a, uint32_t b) { return Identity(a) == Identity(b); }
// Width of a scalar in memory (and in the stream, for the integer kinds).
uint32_t ScalarWidth(Kind kind);
// Width of one array element in memory; 0 when arrays of the kind are not allowed.
uint32_t ElementWidth(Kind kind);

// Allocation through the node pair, zeroed.
void* Zeroed(size_t size);
char* CopyText(const char* text, uint32_t length);               // adds a terminator
char16_t* CopyWide(const char16_t* text, uint32_t byte_length);  // adds a 16-bit terminator
uint32_t WideByteLength(const char16_t* text);

// Initialises a value record for an id (empty data; arrays get their width).
bool InitValue(PtValue* value, uint32_t id);
PtNode* NewNode(uint32_t id);
// Links a node as the last child of `parent` (or last sibling of `first`).
bool HasChildWithId(const PtNode* parent, uint32_t id);
void AppendChild(PtNode* parent, PtNode* child);
PtValue* FindFurther(PtNode* node, uint32_t id);  // excludes the internal value
PtValue* AddFurther(PtNode* node, uint32_t id);   // inserted before the internal value
void FreeValueLink(PtValueLink* link);

}  // namespace zumio::ptree_detail

namespace zumio {
// Frees a node that is in no list, with its values and descendants.
void FreeDetachedTree(PtNode* node);
// Attaches a read tree as the last children of *tree, or makes it the tree.
bool ptree_attach_read(PtNode** tree, PtNode* read);
// Installs the stage pair from the read-buffer pair.
bool ptree_stage_allocator_from_buffers();
}  // namespace zumio
