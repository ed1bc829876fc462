// An engine that keeps the content of every archive entry it is about to
// scan, for the cross-checks against Python's own extraction.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bases/tests/bundled_fixture.h"
#include "engine/core/scan/object_record.h"
#include "engine/core/scan/scan_internal.h"
#include "engine/core/support/efile.h"

namespace bundled {

// Records the content of every archive entry when the engine asks whether
// to scan it, by the entry's full name.
class CapturingEngine : public RecordingEngine {
 public:
  int32_t OnEvent(uint32_t code, const void* data) override {
    if (code == scan::sev::kNestedQuery) {
      const auto* record = static_cast<const scan::ObjectRecord*>(data);
      std::string content(zumio::efile_size(record->handle), '\0');
      uint32_t got = 0;
      zumio::efile_seek(record->handle, 0, 0);
      if (!content.empty()) zumio::efile_read(record->handle, content.data(), uint32_t(content.size()), &got);
      content.resize(got);
      zumio::efile_seek(record->handle, 0, 0);
      entries.emplace(record->name, content);
    }
    return RecordingEngine::OnEvent(code, data);
  }
  std::multimap<std::string, std::string> entries;
};

// Replaces the fixture's engine by a capturing one with the bundled set.
inline CapturingEngine* UseCapturingEngine(std::unique_ptr<RecordingEngine>& engine) {
  engine.reset();  // one engine object per process at a time
  auto capturing = std::make_unique<CapturingEngine>();
  CapturingEngine* capture = capturing.get();
  engine = std::move(capturing);
  engine->LoadBases(VESTRA_BUNDLED_BASES, nullptr, nullptr);
  return capture;
}

}  // namespace bundled
