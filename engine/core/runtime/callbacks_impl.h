// Internal: the callback tables that callbacks.cpp registers in order.
#pragma once

#include <cstdint>
#include <vector>

class ScanEngineCore;
namespace guest {
class CallFrame;
}

struct NamedCallback {
  const char* name;
  uint32_t (*fn)(ScanEngineCore& core, guest::CallFrame& frame);
};

const std::vector<NamedCallback>& io_callbacks();
