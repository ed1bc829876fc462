// The checked-objects cache of a scanning child over the skanter.
#include "engine/service/process/checked_objects_cache.h"

namespace {

// Adapts one skanter to the cache interface. The skanter keeps the state of the last lookup, so
// Lookup must come before Fingerprinted, Update or Remove for the same file.
class SkanterCache : public CheckedObjectsCache {
 public:
  SkanterCache(const std::string& database_file, uint32_t flags, const Skant::BasesIdentity& bases, int16_t trust_days)
      : skanter_(database_file, flags, bases, trust_days) {}

  // Changes flags and bases on the existing skanter; the database file and trust days stay as
  // constructed.
  void SetCheck(uint32_t flags, const Skant::BasesIdentity& bases) override { skanter_.SetCheck(flags, bases); }
  Answer Lookup(int fd, const std::string& path, bool hide_names) override {
    if (!skanter_.Lookup(fd, path, hide_names)) return Answer::kNotKnown;
    // NeedsScan is asked only after a successful lookup: 0 gives kKnownClean, another value
    // kKnownNeedsScan.
    return skanter_.NeedsScan() == 0 ? Answer::kKnownClean : Answer::kKnownNeedsScan;
  }
  bool Fingerprinted() const override { return skanter_.LookedUp(); }
  void Update() override { skanter_.Update(); }
  void Remove() override { skanter_.Remove(); }
  void Save() override { skanter_.Save(); }

 private:
  Skant::Skanter skanter_;
};

}  // namespace

std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string& database_file, uint32_t engine_flags,
                                                             const Skant::BasesIdentity& bases, int16_t trust_days) {
  return std::make_unique<SkanterCache>(database_file, engine_flags, bases, trust_days);
}
