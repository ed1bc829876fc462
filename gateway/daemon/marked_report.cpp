// A report stored held until its message's step counts.
#include "gateway/daemon/marked_report.h"

#include <vector>

#include "gateway/core/log.h"
#include "gateway/daemon/delivery_reports.h"

bool MarkedReport::Make(DeliveryReports* reports, const std::string& owner_id, const std::function<bool()>& make) {
  if (reports == nullptr) return true;
  reports->HoldIn(&held_);
  const bool made = make();
  reports->HoldIn(nullptr);
  // A delay notice not made whole is made again at the next delay. Of an
  // expiry report some recipients' reports may be made and others owed by
  // the message: those made go with its end.
  if (!made && mark_ != HeldMark::kOwnerEnd) {
    held_.Discard();
    return false;
  }
  if (held_.Empty() || held_.StoreNotifications(HeldOwner(owner_id, mark_))) return made;
  // StoreNotifications dropped what it held: made again at once rather than
  // lost, even if a report owed already is owed twice then.
  return make();
}

void MarkedReport::Commit() {
  std::vector<std::string> unserved;
  bool lost = false;
  if (!held_.Commit(unserved, lost) || lost) {
    TraceMessage(kLogDetail, "a report held for its message could not enter the queue\n");
  }
}
