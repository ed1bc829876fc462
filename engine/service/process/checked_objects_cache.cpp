#include "engine/service/process/checked_objects_cache.h"

namespace {

class NotKnownCache : public CheckedObjectsCache {
 public:
  Answer Lookup(const std::string&, bool) override { return Answer::kNotKnown; }
  bool Fingerprinted() const override { return false; }
  void Update(const std::string&) override {}
  void Remove(const std::string&) override {}
};

}  // namespace

std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string&, uint32_t, int16_t) {
  return std::make_unique<NotKnownCache>();
}
