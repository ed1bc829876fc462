#pragma once
// The daemon's temporary folder, where each anti-virus worker makes its
// private folder for the parts of the message it checks. The configuration
// has no setting for it: it follows the environment as the engine does.
#include <string>

// TMPDIR when it names a folder the daemon can read and write, else the
// engine's choice (TMP, then TEMP, under the same test), else "/tmp".
std::string DaemonTempFolder();

// Removes from `folder` the workers' private folders of daemon processes
// that no longer exist (a daemon killed with SIGKILL cannot remove its own).
// Returns how many were removed.
int RemoveStaleAnalyzerFolders(const std::string& folder);
