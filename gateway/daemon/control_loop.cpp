// The control loop: control files dropped into the control folder, and the
// signal wait between two passes.
//
// ".c_avir_off" turns scanning off for all mail, so the folder is obeyed
// only when nobody but root and the daemon's own user can drop files in it,
// and a file only when it is a regular file of one of them.
//
// The files a pass finds act in the order they arrived, never in the
// folder's order: of ".c_send_off" and a later ".c_send_on" the later one
// wins, also when both wait for the same pass and were dropped within one
// tick of the file clock. The folder watch reports that order; files it did
// not see (there before the start) come first, by their time, then their
// name.
//
// An entry that is refused (not a regular file of root or the daemon's
// user) is logged once: a folder of a control file's name cannot be taken
// away and stays, pass after pass.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "gateway/daemon/component_managers.h"
#include "gateway/daemon/control_arrivals.h"
#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/signal_wait.h"
#include "gateway/core/log_manager.h"
#include "gateway/core/statistics.h"

namespace {
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// One control file a pass found, with when it came: the watch's arrival
// number when it saw it, and its time.
struct ControlFile {
  std::string name;
  std::optional<uint64_t> arrival;
  timespec dropped{};
  bool trusted = false;
};

bool ArrivedBefore(const ControlFile& a, const ControlFile& b) {
  if (a.arrival.has_value() != b.arrival.has_value()) return !a.arrival.has_value();
  if (a.arrival) return *a.arrival < *b.arrival;
  return std::tie(a.dropped.tv_sec, a.dropped.tv_nsec, a.name) < std::tie(b.dropped.tv_sec, b.dropped.tv_nsec, b.name);
}

// What a control file does, for the line logged before it acts; warning
// marks the one that lets mail pass unchecked.
struct ControlAction {
  const char* name;
  const char* doing;
  bool warning;
};

constexpr ControlAction kControlActions[] = {
    {".c_stats", "dumping statistics", false},    {".c_db_reload", "reloading Anti-Virus bases", false},
    {".c_recv_on", "starting to receive", false}, {".c_recv_off", "stopping receiving", false},
    {".c_avir_on", "starting to scan", false},    {".c_avir_off", "stopping scanning, mail now passes unchecked", true},
    {".c_send_on", "starting delivery", false},   {".c_send_off", "stopping delivery", false},
};

const ControlAction* FindAction(const std::string& name) {
  for (const ControlAction& action : kControlActions) {
    if (name == action.name) return &action;
  }
  return nullptr;
}
}  // namespace

bool CSmtpInterceptorComponent::ControlFolderTrusted() {
  struct stat info {};
  if (lstat(control_path_.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode) && TrustedOwner(info.st_uid) && !(info.st_mode & (S_IWGRP | S_IWOTH))) {
    folder_refused_ = false;
    return true;
  }
  if (!folder_refused_) {
    LogMessage(kLogError, kLogChannelSystem,
               "Control folder %s ignored: it must belong to root or the daemon's user and be writable by no one "
               "else.",
               control_path_.c_str());
  }
  folder_refused_ = true;
  return false;
}

bool CSmtpInterceptorComponent::ControlFileTrusted(const std::string& name, timespec& dropped,
                                                   std::set<std::string>& refused) {
  struct stat info {};
  if (lstat(control_.FilePath(name).c_str(), &info) != 0) return false;
  dropped = info.st_mtim;
  if (S_ISREG(info.st_mode) && TrustedOwner(info.st_uid)) return true;
  refused.insert(name);
  if (refused_entries_.count(name) == 0) {
    LogMessage(kLogError, kLogChannelSystem,
               "Control file %s ignored: not a regular file of root or the daemon's user.", name.c_str());
  }
  return false;
}

void CSmtpInterceptorComponent::DumpStats() {
  if (!log_) return;
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Dumping statistics information started...");
  DumpStatistics(log_->GetStatistics());
}

void CSmtpInterceptorComponent::ActOnControlFile(const std::string& name) {
  const ControlAction* action = FindAction(name);
  if (!action) return;
  LogMessage(action->warning ? kLogWarning : kLogNotice, kLogChannelSystem, "Control file %s: %s.", name.c_str(),
             action->doing);
  if (name == ".c_stats") {
    DumpStats();
  } else if (name == ".c_db_reload") {
    ReloadAvBases();
  } else if (name == ".c_recv_on") {
    SwitchManagers(kManagerListen, kOpStart);
  } else if (name == ".c_recv_off") {
    SwitchManagers(kManagerListen, kOpStop);
  } else if (name == ".c_avir_on") {
    SwitchManagers(kManagerAntivirus, kOpStart);
  } else if (name == ".c_avir_off") {
    SwitchManagers(kManagerAntivirus, kOpStop);
  } else if (name == ".c_send_on") {
    SwitchManagers(kManagerSplitSend, kOpStart);
  } else if (name == ".c_send_off") {
    SwitchManagers(kManagerSplitSend, kOpStop);
  }
}

void CSmtpInterceptorComponent::TakeControlFiles(ControlArrivals& arrivals) {
  arrivals.Watch(control_path_);
  if (!ControlFolderTrusted()) {
    arrivals.Take();
    return;
  }
  std::vector<std::string> names;
  control_.List(".", 0, names, false);
  // Only now: the arrival of every file listed has been reported.
  arrivals.Take();
  std::vector<ControlFile> files;
  std::set<std::string> refused;
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    ControlFile file{name, arrivals.Arrival(name)};
    file.trusted = ControlFileTrusted(name, file.dropped, refused);
    files.push_back(std::move(file));
  }
  refused_entries_ = std::move(refused);
  std::sort(files.begin(), files.end(), ArrivedBefore);
  for (const ControlFile& file : files) {
    control_.RemoveFile(file.name);
    arrivals.Forget(file.name);
    if (file.trusted) ActOnControlFile(file.name);
  }
}

void CSmtpInterceptorComponent::ControlLoop() {
  ControlArrivals arrivals([](const std::string& name) { return FindAction(name) != nullptr; });
  for (;;) {
    if (stop_event_.Wait(0)) return;
    try {
      TakeControlFiles(arrivals);
    } catch (...) {
      RequestStop(kExitCritical);
    }
    DrainEngineReports();
    SignalWait();
  }
}
