// Property-tree nodes: made, found by path, attached, detached, walked and
// freed.
#include <cstddef>
#include <cstring>

#include "engine/core/ptree/ptree_internal.h"

namespace zumio {

using namespace ptree_detail;

namespace ptree_detail {

// Keeps the property tree as linked nodes and finds, adds, moves and frees them. Paths go through
// Walk, which turns a start node and a zero-terminated list of ids into a target, or null when an
// id is missing. A node's value list ends with an internal link that has the id kPtEndOfValues and
// points back to the node; insertion, value lookup and ptree_value_node rely on it. AppendChild
// and AddFurther don't look for duplicate ids, so their callers have to check before they link
// anything.
PtNode* NewNode(uint32_t id) {
  auto* node = static_cast<PtNode*>(Zeroed(sizeof(PtNode)));
  if (node == nullptr) return nullptr;
  auto* internal = static_cast<PtValueLink*>(Zeroed(sizeof(PtValueLink)));
  if (internal == nullptr || !InitValue(&node->own, id)) {
    ptree_free_node(internal);
    ptree_free_node(node);
    return nullptr;
  }
  internal->value.id = kPtEndOfValues;
  internal->value.data.node = node;
  node->values = internal;
  return node;
}

void FreeValueLink(PtValueLink* link) {
  ptree_value_clear(&link->value);
  ptree_free_node(link);
}

bool HasChildWithId(const PtNode* parent, uint32_t id) {
  for (const PtNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    if (SameId(c->own.id, id)) return true;
  }
  return false;
}

void AppendChild(PtNode* parent, PtNode* child) {
  child->parent = parent;
  child->next_sibling = nullptr;
  PtNode** link = &parent->first_child;
  while (*link != nullptr) link = &(*link)->next_sibling;
  *link = child;
}

PtValue* FindFurther(PtNode* node, uint32_t id) {
  if (SameId(id, kPtEndOfValues)) return nullptr;
  for (PtValueLink* link = node->values; link != nullptr; link = link->next) {
    if (SameId(link->value.id, id)) return &link->value;
  }
  return nullptr;
}

PtValue* AddFurther(PtNode* node, uint32_t id) {
  auto* link = static_cast<PtValueLink*>(Zeroed(sizeof(PtValueLink)));
  if (link == nullptr) return nullptr;
  if (!InitValue(&link->value, id)) {
    ptree_free_node(link);
    return nullptr;
  }
  // The search stops at the internal link and the new one goes in front of it, so values keep
  // their order of insertion and the internal one stays last.
  PtValueLink** at = &node->values;
  while (*at != nullptr && !SameId((*at)->value.id, kPtEndOfValues)) at = &(*at)->next;
  link->next = *at;
  *at = link;
  return &link->value;
}

}  // namespace ptree_detail

namespace {

// Follows one id per level. A null or empty path gives the start node itself.
PtNode* Walk(PtNode* node, const uint32_t* path) {
  if (path == nullptr) return node;
  for (; node != nullptr && *path != 0; ++path) {
    // On a node of type 7 that isn't an array, kPtChildByIndex takes the node's own byte as a
    // zero-based child number: with 2, the loop steps twice and lands on the third child. An index
    // past the end gives null. On other nodes the id is looked up like any other.
    if (SameId(*path, kPtChildByIndex) && PtTypeOf(node->own.id) == 7 && !IsArray(node->own.id)) {
      uint32_t index = node->own.data.u8;
      PtNode* child = node->first_child;
      for (; child != nullptr && index > 0; --index) child = child->next_sibling;
      node = child;
      continue;
    }
    PtNode* child = node->first_child;
    while (child != nullptr && !SameId(child->own.id, *path)) child = child->next_sibling;
    node = child;
  }
  return node;
}

PtValue* ValueOf(PtNode* node, uint32_t value_id) {
  if (node == nullptr) return nullptr;
  if (value_id == 0 || SameId(value_id, kPtOwnValue)) return &node->own;
  return FindFurther(node, value_id);
}

// Takes a node out of its parent's child list (or a root's sibling chain).
void Unlink(PtNode* node) {
  if (node->parent != nullptr) {
    PtNode** link = &node->parent->first_child;
    while (*link != nullptr && *link != node) link = &(*link)->next_sibling;
    if (*link == node) *link = node->next_sibling;
  }
  node->parent = nullptr;
  node->next_sibling = nullptr;
}

}  // namespace

// Needs no recursion: each step down takes the first child off its parent's list and keeps the way
// back in child->parent. With A holding B and C, B is freed, A comes up again with C first, C is
// freed, then A. Siblings of the top node aren't followed, so ptree_free handles those itself.
void FreeDetachedTree(PtNode* node) {
  // Mark the top so the walk stops there, then free bottom-up.
  node->parent = reinterpret_cast<PtNode*>(~uintptr_t{0});
  PtNode* current = node;
  while (current != nullptr) {
    if (current->first_child != nullptr) {
      PtNode* child = current->first_child;
      current->first_child = child->next_sibling;
      child->parent = current;
      child->next_sibling = nullptr;
      current = child;
      continue;
    }
    PtNode* parent = current->parent;
    for (PtValueLink* link = current->values; link != nullptr;) {
      PtValueLink* next = link->next;
      FreeValueLink(link);
      link = next;
    }
    ptree_value_clear(&current->own);
    ptree_free_node(current);
    if (current == node) break;
    current = parent;
  }
}

PtNode* ptree_add_node(PtNode* node, const uint32_t* path, uint32_t id, const void* data, uint32_t length) {
  PtNode* parent = nullptr;
  // A null node makes a new root, and the path is then ignored.
  if (node != nullptr) {
    parent = Walk(node, path);
    if (parent == nullptr || HasChildWithId(parent, id)) return nullptr;
  }
  PtNode* created = NewNode(id);
  if (created == nullptr) return nullptr;
  // A fresh value is already zero, so null data with length 0 needs no set. Setting comes before
  // linking, so a failure leaves the tree as it was.
  if ((data != nullptr || length != 0) && !ptree_value_set(&created->own, data, length)) {
    FreeDetachedTree(created);
    return nullptr;
  }
  if (parent != nullptr) AppendChild(parent, created);
  return created;
}

PtValue* ptree_add_value(PtNode* node, const uint32_t* path, uint32_t id, const void* data, uint32_t length) {
  PtNode* target = Walk(node, path);
  if (target == nullptr || SameId(id, kPtEndOfValues) || SameId(id, target->own.id) ||
      FindFurther(target, id) != nullptr) {
    return nullptr;
  }
  PtValue* value = AddFurther(target, id);
  if (value == nullptr) return nullptr;
  // AddFurther has already linked the value, so after a failed set its link is found by address
  // and taken out before it is freed.
  if ((data != nullptr || length != 0) && !ptree_value_set(value, data, length)) {
    PtValueLink** at = &target->values;
    while (&(*at)->value != value) at = &(*at)->next;
    PtValueLink* link = *at;
    *at = link->next;
    FreeValueLink(link);
    return nullptr;
  }
  return value;
}

bool ptree_set_value(PtNode* node, const uint32_t* path, uint32_t value_id, const void* data, uint32_t length) {
  // A failed walk passes through ValueOf as null, which ptree_value_set answers with false.
  return ptree_value_set(ValueOf(Walk(node, path), value_id), data, length);
}

uint32_t ptree_get_value(PtNode* node, const uint32_t* path, uint32_t value_id, void* buffer, uint32_t size) {
  return ptree_value_get(ValueOf(Walk(node, path), value_id), buffer, size);
}

PtNode* ptree_find(PtNode* node, const uint32_t* path) { return Walk(node, path); }

PtValue* ptree_find_value(PtNode* node, const uint32_t* path, uint32_t value_id) {
  return ValueOf(Walk(node, path), value_id);
}

PtValue* ptree_node_value(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  return target != nullptr ? &target->own : nullptr;
}

// Moves new_node to the end of the target's children or, with kPtSiblingFlag, to the end of the
// target's siblings. The checks run before Unlink, so a refused node stays where it was.
PtNode* ptree_attach(PtNode* node, const uint32_t* path, PtNode* new_node, uint32_t flags) {
  PtNode* target = Walk(node, path);
  if (target == nullptr || new_node == nullptr || target == new_node) return nullptr;
  for (PtNode* up = target; up != nullptr; up = up->parent) {
    if (up == new_node) return nullptr;  // would make a cycle
  }
  if (flags & kPtSiblingFlag) {
    PtNode* first = target;
    if (target->parent != nullptr) first = target->parent->first_child;
    for (PtNode* s = first; s != nullptr; s = s->next_sibling) {
      // The node itself is skipped, so attaching it again in its own list moves it to the end and
      // isn't refused as a duplicate.
      if (s != new_node && SameId(s->own.id, new_node->own.id)) return nullptr;
    }
    Unlink(new_node);
    if (target->parent != nullptr) {
      AppendChild(target->parent, new_node);
    } else {
      PtNode* last = target;
      while (last->next_sibling != nullptr) last = last->next_sibling;
      last->next_sibling = new_node;
    }
    return new_node;
  }
  for (PtNode* c = target->first_child; c != nullptr; c = c->next_sibling) {
    if (c != new_node && SameId(c->own.id, new_node->own.id)) return nullptr;
  }
  Unlink(new_node);
  AppendChild(target, new_node);
  return new_node;
}

PtNode* ptree_detach(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  if (target != nullptr) Unlink(target);
  return target;
}

int ptree_free(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  if (target == nullptr) return 1;
  // A parentless node keeps the siblings it was read with; they go with it.
  if (target->parent == nullptr) {
    // Saved first, because the node that holds the link is about to be freed.
    PtNode* sibling = target->next_sibling;
    target->next_sibling = nullptr;
    FreeDetachedTree(target);
    while (sibling != nullptr) {
      PtNode* next = sibling->next_sibling;
      sibling->next_sibling = nullptr;
      FreeDetachedTree(sibling);
      sibling = next;
    }
    return 1;
  }
  // Has to come first: FreeDetachedTree overwrites the parent pointer, and the parent would
  // otherwise keep a link to freed memory.
  Unlink(target);
  FreeDetachedTree(target);
  return 1;
}

PtNode* ptree_parent(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  return target != nullptr ? target->parent : nullptr;
}

PtNode* ptree_first_child(PtNode* node, const uint32_t* path, uint32_t flags) {
  PtNode* target = Walk(node, path);
  if (target == nullptr) return nullptr;
  // A parentless node has no list start to go back to, so this gives null, while ptree_last_child
  // can still walk forward along its siblings.
  if (flags & kPtSiblingFlag) return target->parent != nullptr ? target->parent->first_child : nullptr;
  return target->first_child;
}

PtNode* ptree_last_child(PtNode* node, const uint32_t* path, uint32_t flags) {
  PtNode* target = Walk(node, path);
  if (target == nullptr) return nullptr;
  PtNode* last = (flags & kPtSiblingFlag) ? target : target->first_child;
  while (last != nullptr && last->next_sibling != nullptr) last = last->next_sibling;
  return last;
}

PtNode* ptree_next_sibling(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  return target != nullptr ? target->next_sibling : nullptr;
}

PtNode* ptree_prev_sibling(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  if (target == nullptr || target->parent == nullptr) return nullptr;
  PtNode* prev = nullptr;
  // Links run forward only, so the predecessor is found by a scan from the first child. For the
  // first child itself prev stays null.
  for (PtNode* c = target->parent->first_child; c != nullptr && c != target; c = c->next_sibling) prev = c;
  return prev;
}

uint32_t ptree_node_id(PtNode* node, const uint32_t* path) {
  PtNode* target = Walk(node, path);
  return target != nullptr ? Identity(target->own.id) : 0;
}

uint32_t ptree_value_type(PtNode* node, const uint32_t* path, uint32_t value_id) {
  return ptree_type_of(ptree_find_value(node, path, value_id));
}

// A null value gives kPtOwnValue here and in ptree_id_of, whereas ptree_node_id gives 0 for a
// missing node.
uint32_t ptree_type_of(const PtValue* value) { return value != nullptr ? PtTypeOf(value->id) : kPtOwnValue; }

uint32_t ptree_id_of(const PtValue* value) { return value != nullptr ? Identity(value->id) : kPtOwnValue; }

PtValue* ptree_first_value(PtValue* own) {
  PtNode* node = ptree_value_node(own);
  if (node == nullptr || node->values == nullptr || SameId(node->values->value.id, kPtEndOfValues)) return nullptr;
  return &node->values->value;
}

PtNode* ptree_value_node(PtValue* own) {
  if (own == nullptr) return nullptr;
  auto* node = reinterpret_cast<PtNode*>(reinterpret_cast<uint8_t*>(own) - offsetof(PtNode, own));
  // The node's internal value points back at it; anything else is not an
  // own value record.
  PtValueLink* link = node->values;
  while (link != nullptr && !SameId(link->value.id, kPtEndOfValues)) link = link->next;
  return link != nullptr && link->value.data.node == node ? node : nullptr;
}

}  // namespace zumio
