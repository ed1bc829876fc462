// The control loop: control files dropped into the control folder, and the
// signal wait between two passes.
//
// ".c_avir_off" turns scanning off for all mail, so the folder is obeyed
// only when nobody but root and the daemon's own user can drop files in it,
// and a file only when it is a regular file of one of them.
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "gateway/daemon/component_managers.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/signal_wait.h"
#include "gateway/core/log_manager.h"
#include "gateway/core/statistics.h"

namespace {
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }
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

bool CSmtpInterceptorComponent::ControlFileTrusted(const std::string& name) {
  struct stat info {};
  if (lstat(control_.FilePath(name).c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode) && TrustedOwner(info.st_uid)) return true;
  LogMessage(kLogError, kLogChannelSystem, "Control file %s ignored: not a regular file of root or the daemon's user.",
             name.c_str());
  return false;
}

void CSmtpInterceptorComponent::DumpStats() {
  if (!log_) return;
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Dumping statistics information started...");
  DumpStatistics(log_->GetStatistics());
}

void CSmtpInterceptorComponent::ActOnControlFile(const std::string& name) {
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

void CSmtpInterceptorComponent::ControlLoop() {
  for (;;) {
    if (stop_event_.Wait(0)) return;
    try {
      if (ControlFolderTrusted()) {
        std::vector<std::string> names;
        control_.List(".", 0, names, false);
        for (const std::string& name : names) {
          if (name == "." || name == "..") continue;
          const bool trusted = ControlFileTrusted(name);
          control_.RemoveFile(name);
          if (trusted) ActOnControlFile(name);
        }
      }
    } catch (...) {
      RequestStop(kExitCritical);
    }
    SignalWait();
  }
}
