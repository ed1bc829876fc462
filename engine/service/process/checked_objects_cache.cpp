#include "engine/service/process/checked_objects_cache.h"

namespace {

class SkanterCache : public CheckedObjectsCache {
 public:
  SkanterCache(const std::string& database_file, uint32_t flags, Skant::BasesDate date, int16_t trust_days)
      : skanter_(database_file, flags, date, trust_days) {}

  void SetCheck(uint32_t flags, Skant::BasesDate date) override { skanter_.SetCheck(flags, date); }
  Answer Lookup(const std::string& path, bool hide_names) override {
    if (!skanter_.Lookup(path, hide_names)) return Answer::kNotKnown;
    return skanter_.NeedsScan() == 0 ? Answer::kKnownClean : Answer::kKnownNeedsScan;
  }
  bool Fingerprinted() const override { return skanter_.LookedUp(); }
  void Update(const std::string&) override { skanter_.Update(); }
  void Remove(const std::string&) override { skanter_.Remove(); }

 private:
  Skant::Skanter skanter_;
};

}  // namespace

std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string& database_file, uint32_t engine_flags,
                                                             Skant::BasesDate bases_date, int16_t trust_days) {
  return std::make_unique<SkanterCache>(database_file, engine_flags, bases_date, trust_days);
}
