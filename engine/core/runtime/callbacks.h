// The engine's link symbols: page-area data and callbacks, in their order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScanEngineCore;
namespace guest {
class CallFrame;
}

void register_engine_symbols(ScanEngineCore& core);

// "_Printf": the text cut at 511 characters.
std::string guest_format(guest::CallFrame& frame, uint32_t format, unsigned first_arg);

// The services behind "_New", "_Delete", "__S_Save" and "__S_Load".
uint32_t new_block(ScanEngineCore& core, uint32_t size);
void delete_block(ScanEngineCore& core, uint32_t block);
uint32_t save_state(ScanEngineCore& core, const uint8_t* data, uint32_t length);
// Pops the last saved block into `out`; false when none is saved.
bool load_state(ScanEngineCore& core, std::vector<uint8_t>& out);
void forget_states(ScanEngineCore& core, uint32_t object);

// "__DoJump" over the jump records of the loaded bases.
uint32_t do_jump(ScanEngineCore& core, uint32_t buffer);

// Counts bytes written by link modules; false when the platform refuses more.
bool module_write_allowed(ScanEngineCore& core, uint32_t count);

// Counts a module write ("__Write", "__V_Write", "__Copy_P_File") against
// the write limit and the ceiling of temporary bytes. False when the limit
// was already exhausted or the ceiling would be passed: the limit is then
// exhausted, the scan stops, and "_RFlags" gets 0x4000 (the write refused).
bool charge_module_write(ScanEngineCore& core, uint32_t count);
