#pragma once
// The engine's growable list of untyped pointers.

#include <cstdint>

// The engine's growable list of untyped pointers; it never owns the items.

namespace zumio {

struct PList {
  void** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t step = 0;  // growth step, 0 = automatic
};

void plist_init(PList* list);
void plist_free(PList* list);
// Sets the count (new slots are null); a step of -1 keeps the current one.
bool plist_resize(PList* list, int32_t count, int32_t step);
int32_t plist_append(PList* list, void* item);              // index, or -1
int32_t plist_append_all(PList* list, const PList* other);  // first new index, or -1
bool plist_assign(PList* list, const PList* other);
bool plist_set(PList* list, int32_t index, void* item);
bool plist_insert(PList* list, int32_t index, void* item, int32_t copies);
bool plist_insert_all(PList* list, int32_t index, const PList* other);
int32_t plist_remove(PList* list, int32_t index, int32_t count);
bool plist_shrink(PList* list);

}  // namespace zumio
