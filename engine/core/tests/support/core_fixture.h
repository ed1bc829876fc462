// A core with a recording event host, and the assembled test modules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/bases/base_set.h"
#include "engine/core/runtime/core.h"
#include "engine/core/tests/support/base_builder.h"

namespace testbase {

// The assembled module `name` (tests/modules/<name>.s).
inline Bytes module_object(const std::string& name) {
  return read_file(std::string(ENGINE_TEST_MODULE_DIR) + "/" + name + ".o");
}

// Carries the code, so that a test catching it can tell which event raised it.
struct EngineEventError : std::runtime_error {
  uint32_t code;
  explicit EngineEventError(uint32_t c) : std::runtime_error("engine event " + std::to_string(c)), code(c) {}
};

struct RecordedEvent {
  uint32_t code;
  std::string text;  // the data as text for events that carry a text
};

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_construct(core));
    // The lambda holds this and calls the virtual on_event, so an override in a derived fixture
    // receives the events too.
    core.on_event = [this](uint32_t code, const void* data) { return on_event(code, data); };
  }

  virtual int32_t on_event(uint32_t code, const void* data) {
    // These three codes are kept out of events, yet they still reach throwing and answers below.
    if (code != 258 && code != 259 && code != 264) {
      std::string text;
      // Event 2048 passes a struct, so its path is taken. Codes outside text_events() are recorded
      // with an empty text, and their data is never read as a string.
      if (data != nullptr && code == 2048)
        text = static_cast<const SignCheckSubject*>(data)->path;
      else if (data != nullptr && text_events().count(code) != 0)
        text = static_cast<const char*>(data);
      events.push_back({code, text});
    }
    // Recording comes first, so an event that throws still shows up in events. A code in both
    // throwing and answers throws, and its answer is not run.
    if (throwing.count(code) != 0) throw EngineEventError(code);
    auto it = answers.find(code);
    if (it != answers.end()) return it->second(data);
    return 0;
  }

  static const std::set<uint32_t>& text_events() {
    static const std::set<uint32_t> codes = {257, 265, 272, 1024, 1026, 1027, 1030, 1031, 1032, 2049, 2050, 2054, 2055};
    return codes;
  }

  std::vector<std::string> texts(uint32_t code) const {
    std::vector<std::string> out;
    for (const RecordedEvent& e : events)
      if (e.code == code) out.push_back(e.text);
    return out;
  }
  size_t count(uint32_t code) const { return texts(code).size(); }

  std::vector<RecordedEvent> events;
  std::set<uint32_t> throwing;
  std::map<uint32_t, std::function<int32_t(const void*)>> answers;
  // Last, so that it goes first: destroying a core raises events.
  ScanEngineCore core;
};

}  // namespace testbase
