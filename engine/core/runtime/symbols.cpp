// SymbolTable: symbols added, replaced, found and released with their
// common blocks.
#include "engine/core/runtime/symbols.h"

#include <string>

#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"

// Only values that add() allocated are freed; with block size 0 the value is the caller's address.
// Erasing the entry is left to the caller.
void SymbolTable::release(SymbolEntry& entry) {
  if (entry.block_size != 0 && core_.heap) core_.heap->free(entry.value);
}

uint32_t SymbolTable::add(std::string_view name, uint32_t value, const LinkModule* owner, uint32_t block_size) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name != name) continue;
    // The old entry leaves the list before the event, so a handler no longer finds it. Erasing
    // invalidates the iterator, hence the break.
    SymbolEntry old = std::move(*it);
    entries_.erase(it);
    release(old);
    const std::string text(name);
    core_.raise(ev::kSymbolClash, text.c_str());
    break;
  }
  SymbolEntry entry;
  entry.name = std::string(name);
  entry.owner = owner;
  entry.value = value;
  if (block_size != 0) {
    // The value passed in is ignored here. If allocation fails, a replaced symbol is already gone
    // and the name stays undefined.
    entry.value = core_.heap ? core_.heap->alloc(block_size) : 0;
    if (entry.value == 0) {
      core_.raise(ev::kSymbolUnresolved, entry.name.c_str());
      return 0;
    }
    entry.block_size = block_size;
  }
  entries_.push_back(std::move(entry));
  return entries_.back().value;
}

uint32_t SymbolTable::find(std::string_view name, bool remove) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->valid || it->name != name) continue;
    const uint32_t value = it->value;
    if (remove) {
      // The block is freed before its address is returned, so the caller must not use it as
      // memory.
      release(*it);
      entries_.erase(it);
    }
    return value;
  }
  return 0;
}

// Null would match the engine's own symbols.
void SymbolTable::remove_owned(const LinkModule* module) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->owner == module) {
      release(*it);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void SymbolTable::clear() {
  for (SymbolEntry& entry : entries_) release(entry);
  entries_.clear();
}
