// The updater's own temporary folders under TMP: each names the process that
// made it, so that a later run can remove the folders of runs that died
// without removing them (killed, or the machine went down).
#pragma once

#include <string>

inline constexpr const char* kRunFolderPrefix = "orvalle";
inline constexpr const char* kRunFolderOwnerFile = "orvalle.pid";

// Records this process (its id and start time) in folder, which ends with
// "/".
void MarkRunFolder(const std::string& folder);
// Removes the run folders directly below base whose recorded process is no
// longer alive. A folder that records no process is left alone for ten
// minutes: its maker may be alive and about to record itself.
void RemoveDeadRunFolders(const std::string& base);
