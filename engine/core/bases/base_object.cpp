// BaseObject: its set-up and teardown, and lookups of its records and
// names.
#include "engine/core/bases/base_object.h"

#include "engine/core/bases/base_set.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"

BaseObject::~BaseObject() {
  // A base dropped without base_object_destroy (the host threw during the
  // load) must leave no quick-lookup entry pointing into its records.
  if (core != nullptr && !tables[4].empty()) {
    quick_lists_forget(*core, tables[4].data(), tables[4].data() + tables[4].size());
  }
  for (auto& list : modules) {
    for (auto& module : list) module_destroy(*module);
  }
}

const uint8_t* BaseObject::record(int table, uint32_t index) const {
  if (table < 0 || table >= kTableCount) return nullptr;
  const uint32_t size = table == table::kJumps ? kJumpRecordSize : kTableLayouts[table].record_size;
  if (size == 0 || index >= counts[table]) return nullptr;
  return tables[table].data() + uint64_t(index) * size;
}

const char* BaseObject::name_text(uint32_t ref) const {
  if (ref == 0 || ref >= names.size()) return nullptr;
  return names.data() + ref;
}

void base_object_init(BaseObject& base) {
  for (auto& list : base.modules) list.clear();
  for (auto& table : base.tables) table.clear();
  base.counts.fill(0);
  base.path.clear();
  base.names.clear();
  base.names_lines = 0;
  base.table4_bytes.clear();
  base.area.fill(0);
  base.valid = true;
}

void base_object_destroy(BaseObject& base) {
  auto yield = [&base] {
    if (base.core != nullptr) base.core->raise(ev::kYield);
  };
  if (base.core != nullptr && !base.tables[4].empty()) {
    quick_lists_forget(*base.core, base.tables[4].data(), base.tables[4].data() + base.tables[4].size());
  }
  for (auto& table : base.tables) {
    if (!table.empty()) yield();
    table = {};
  }
  base.counts.fill(0);
  for (auto& list : base.modules) {
    for (auto& module : list) {
      yield();
      module_destroy(*module);
    }
    list.clear();
  }
  if (!base.names.empty()) yield();
  base.names = {};
  base.names_lines = 0;
  base.table4_bytes = {};
  if (base.core != nullptr) base.core->raise(ev::kYieldEnd);
}
