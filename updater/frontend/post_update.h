// The administrator's post-update command: written to a private script in
// orvalle's own run folder and run by "/bin/sh" after a run that changed files.
#pragma once

#include <string>

#include "common/unique_fd.h"

enum PostUpdateExit : int {
  kPostUpdateRan = 1,      // the shell ran the script, whatever its status
  kPostUpdateFailed = 30,  // no script, no child, no shell, or the shell could not find the command (127)
};

// Runs command through a script in runFolder (the run folder orvalle made
// under the folder rules of its temporary folder, ending with "/"): no one
// but orvalle's user may write there, so the script the shell reads is the
// one written. Nothing is run from TMP or TEMP themselves, which may be
// another user's. The shell gets the PATH "/usr/sbin:/usr/bin:/sbin:/bin" and
// no other variable, whatever the caller's environment holds. The exit code.
int RunPostUpdateCommand(const std::string& command, const std::string& runFolder);
// After a run that changed files (exit 1): runs command (none when empty),
// then removes the post-update mark of reserveFolder (post_update_mark.h),
// unless the command could not be run: the next run then tries again. The
// exit code.
int AnnounceChange(const std::string& command, const std::string& runFolder, const std::string& reserveFolder);
// A new script file, created exclusively with mode 0700 in the open run
// folder (no link followed); not ok() when none can be made. name receives
// its name there.
UniqueFd CreateCommandFile(int runFolder, std::string& name);
