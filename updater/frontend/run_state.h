// The front end's run mode and the state its parts share for the whole
// process: the command line sets most of it, the product loop the rest.
#pragma once

#include <csignal>
#include <string>

#include "updater/frontend/installed_product.h"

enum RunMode : int {
  kRunUpdate = 1,    // default
  kRunRollback = 2,  // -r
  kRunList = 3,      // -i: list the installed products
  kRunSites = 4,     // -s: show the update sites
};

struct RunState {
  std::string BackupDirOption;   // -b
  std::string TempDirOption;     // -t
  std::string LogFileOption;     // -l
  std::string RetranslationDir;  // -u / -x, tested and ending with "/"
  bool RetranslateRequested = false;
  bool RetranslateAll = false;  // -x
  // The mirror folder of -u or -x was refused at the product's start: the
  // run updates the bases alone.
  bool MirrorRefused = false;
  InstalledProduct CurrentProduct;
  bool SilentMode = false;
  bool BannerShown = false;
};

// The process's one run state. Single-threaded program: no lock.
RunState& FrontEnd();

// The run of mode builds a mirror: -u or -x, for an update, with a mirror
// folder that was not refused.
bool MirrorRun(RunMode mode);

// Set by the SIGTERM and SIGINT handler, and nothing else happens there: the
// run finishes or undoes the component it is applying, saves its lists, and
// the program then ends with 255.
extern volatile std::sig_atomic_t TerminateRequested;
