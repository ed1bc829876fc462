// A check of the engine processes that lasts long on any machine: bases
// whose archiver never returns from an extract, an archive of that archiver,
// and a scanning child held to a tenth of the time while the check runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/core/tests/support/scan_bases.h"

namespace slowcheck {

// Scanned with the spinning bases, it lasts until the engine's work budget
// ends the scan: seconds.
inline const std::string kSlowArchive = "LOOPARC! an archive that takes its time";

inline void WriteSpinningBases(const std::string& folder) {
  testbase::ScanBasesOptions options;
  options.archive_module = "spin_extract";
  testbase::write_scan_bases(folder, options);
}

// Lets the scanning child run only a tenth of the time until `done`, so that
// its scan lasts long whatever the load of the machine; `during` runs once
// after about half a second.
template <typename During>
void Throttle(pid_t child, const std::atomic<bool>& done, During during) {
  for (int round = 0; !done; ++round) {
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    kill(child, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (round == 10) during();
  }
}

}  // namespace slowcheck
