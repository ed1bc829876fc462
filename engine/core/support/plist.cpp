// PList: growth, appends, insertion and removal of the pointer list.
#include "engine/core/support/plist.h"

#include <cstdlib>
#include <cstring>

namespace zumio {
namespace {

// Grows, edits and trims a counted array of untyped pointers held in one heap block. Growing
// operations go through plist_resize, which asks AutomaticGrowth for a margin when the list has no
// step of its own and hands the move to Reallocate; a false or -1 from there leaves items and
// count as they were. Slots between count and capacity can hold stale pointers after a removal, so
// growth nulls them before use. Automatic margins are 4 below 32 items, 40 / 8 = 5 at 40, and 1024
// from 8192 up.
int32_t AutomaticGrowth(int32_t count) {
  if (count < 32) return 4;
  if (count <= 8199) return count / 8;
  return 1024;
}

// The new block is filled before the old one is freed, so a failed allocation leaves the list
// untouched.
bool Reallocate(PList* list, int32_t capacity) {
  void** items = nullptr;
  if (capacity > 0) {
    items = static_cast<void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
    if (items == nullptr) return false;
    int32_t keep = list->count < capacity ? list->count : capacity;
    if (keep > 0) std::memcpy(items, list->items, static_cast<size_t>(keep) * sizeof(void*));
  }
  std::free(list->items);
  list->items = items;
  list->capacity = capacity;
  return true;
}

}  // namespace

void plist_init(PList* list) { *list = PList{}; }

void plist_free(PList* list) {
  std::free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}

bool plist_resize(PList* list, int32_t count, int32_t step) {
  if (count < 0) return false;
  if (step != -1) list->step = step;
  // An emptied list gives its block back, but plist_free leaves the step in place for later
  // growth.
  if (count == 0) {
    plist_free(list);
    return true;
  }
  if (count > list->capacity) {
    // The margin is added to the capacity, not the count: with automatic growth a first append
    // makes 4 slots, while a resize from 0 to 10 takes exactly 10.
    int64_t growth = list->step > 0 ? list->step : AutomaticGrowth(list->count);
    int64_t capacity = list->capacity + growth;
    if (capacity < count) capacity = count;
    if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(void*))) return false;
    if (!Reallocate(list, static_cast<int32_t>(capacity))) return false;
  }
  for (int32_t i = list->count; i < count; ++i) list->items[i] = nullptr;
  list->count = count;
  return true;
}

int32_t plist_append(PList* list, void* item) {
  int32_t index = list->count;
  if (!plist_resize(list, index + 1, -1)) return -1;
  list->items[index] = item;
  return index;
}

int32_t plist_append_all(PList* list, const PList* other) {
  int32_t first = list->count;
  if (other->count == 0) return first;
  int32_t n = other->count;
  if (!plist_resize(list, first + n, -1)) return -1;
  // When other is list itself, other->items is read after the resize and so names the new block; n
  // was saved earlier because count has doubled by now.
  std::memmove(list->items + first, other->items, static_cast<size_t>(n) * sizeof(void*));
  return first;
}

bool plist_assign(PList* list, const PList* other) {
  if (list == other) return true;
  if (!plist_resize(list, other->count, -1)) return false;
  if (other->count > 0) std::memcpy(list->items, other->items, static_cast<size_t>(other->count) * sizeof(void*));
  return true;
}

bool plist_set(PList* list, int32_t index, void* item) {
  if (index < 0) return false;
  if (index >= list->count && !plist_resize(list, index + 1, -1)) return false;
  list->items[index] = item;
  return true;
}

bool plist_insert(PList* list, int32_t index, void* item, int32_t copies) {
  if (index < 0 || copies < 0 || index > list->count) return false;
  if (copies == 0) return true;
  int32_t old = list->count;
  if (!plist_resize(list, old + copies, -1)) return false;
  std::memmove(list->items + index + copies, list->items + index, static_cast<size_t>(old - index) * sizeof(void*));
  for (int32_t i = 0; i < copies; ++i) list->items[index + i] = item;
  return true;
}

bool plist_insert_all(PList* list, int32_t index, const PList* other) {
  if (index < 0 || index > list->count) return false;
  int32_t n = other->count;
  if (n == 0) return true;
  // With one list as both source and target, the shift below would move the source items, so a
  // copy is inserted instead; the nested call sees two different lists and goes no deeper.
  if (list == other) {
    PList copy;
    if (!plist_assign(&copy, other)) return false;
    bool ok = plist_insert_all(list, index, &copy);
    plist_free(&copy);
    return ok;
  }
  int32_t old = list->count;
  if (!plist_resize(list, old + n, -1)) return false;
  std::memmove(list->items + index + n, list->items + index, static_cast<size_t>(old - index) * sizeof(void*));
  std::memcpy(list->items + index, other->items, static_cast<size_t>(n) * sizeof(void*));
  return true;
}

int32_t plist_remove(PList* list, int32_t index, int32_t count) {
  if (index < 0 || count <= 0 || index >= list->count) return list->count;
  // Five items, index 3, count 10: count becomes 2 and 3 items remain.
  if (count > list->count - index) count = list->count - index;
  std::memmove(list->items + index, list->items + index + count,
               static_cast<size_t>(list->count - index - count) * sizeof(void*));
  list->count -= count;
  return list->count;
}

bool plist_shrink(PList* list) {
  if (list->count == list->capacity) return true;
  if (list->count == 0) {
    plist_free(list);
    return true;
  }
  return Reallocate(list, list->count);
}

}  // namespace zumio
