// The link symbol table: the engine's data and callbacks and every module's
// exports and common blocks, by name. Values are guest addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ScanEngineCore;
struct LinkModule;

struct SymbolEntry {
  bool valid = true;
  uint32_t block_size = 0;  // size of an owned block (common data), 0 = none
  std::string name;
  uint32_t value = 0;
  const LinkModule* owner = nullptr;  // null for the engine's own symbols
};

class SymbolTable {
 public:
  explicit SymbolTable(ScanEngineCore& core) : core_(core) {}
  ~SymbolTable() { clear(); }
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // Adds a symbol; a symbol of that name is removed first (event 1030). With
  // a block size the value becomes a zeroed guest block of that size. Returns
  // the value, or 0 when the entry cannot be made (event 1031).
  uint32_t add(std::string_view name, uint32_t value, const LinkModule* owner, uint32_t block_size);
  // Value of the symbol, or 0; with remove the entry is deleted too.
  uint32_t find(std::string_view name, bool remove = false);
  void remove_owned(const LinkModule* module);
  void clear();
  const std::vector<SymbolEntry>& entries() const { return entries_; }

 private:
  void release(SymbolEntry& entry);

  ScanEngineCore& core_;
  std::vector<SymbolEntry> entries_;
};

// The Part's operations by their names.
inline uint32_t symbol_add(SymbolTable& table, std::string_view name, uint32_t value, const LinkModule* owner,
                           uint32_t block_size) {
  return table.add(name, value, owner, block_size);
}
inline uint32_t symbol_find(SymbolTable& table, std::string_view name, bool remove) { return table.find(name, remove); }
inline void symbols_remove_owned(SymbolTable& table, const LinkModule* module) { table.remove_owned(module); }
inline void symbols_clear(SymbolTable& table) { table.clear(); }
