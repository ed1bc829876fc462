#pragma once
// The order in which control files arrived in the control folder, as a
// watch on the folder (inotify) reports them: file times move in steps of a
// clock tick, so two files dropped within one tick cannot be told apart by
// their times, but the watch reports them in the order they came.
//
// Files the watch did not see (there before it began, or lost to an
// overflow of its queue) have no arrival number; the control loop orders
// those by their time, then their name, before the ones it saw.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/unique_fd.h"

class ControlArrivals {
 public:
  // Names are only numbered when `tracked` says so (the control files the
  // daemon acts on), so that the record stays as small as that list.
  explicit ControlArrivals(std::function<bool(const std::string&)> tracked);

  // Watches the folder: the first time, again when the path changed or the
  // folder was replaced. Without a watch (none could be made) every file
  // is ordered by its time.
  void Watch(const std::string& folder);
  // Numbers the files the watch reported since the last call, in the order
  // it reported them; a name that came again gets the later number.
  void Take();
  // The arrival number of the name, or none when the watch did not see it.
  std::optional<uint64_t> Arrival(const std::string& name) const;
  // Forgets a name once its file was taken away.
  void Forget(const std::string& name) { arrivals_.erase(name); }

 private:
  std::function<bool(const std::string&)> tracked_;
  UniqueFd inotify_;
  int watch_ = -1;
  std::string folder_;
  uint64_t next_ = 0;
  std::map<std::string, uint64_t> arrivals_;
};
