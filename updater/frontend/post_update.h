// The administrator's post-update command: written to a private script that
// "/bin/sh" runs after a run that changed files.
#pragma once

#include <string>

enum PostUpdateExit : int {
  kPostUpdateRan = 1,      // the shell ran the script, whatever its status
  kPostUpdateFailed = 30,  // no script, no child, or the shell could not find the command (127)
};

int RunPostUpdateCommand(const std::string& command);
// After a run that changed files (exit 1): runs command (none when empty),
// then removes the post-update mark of reserveFolder (post_update_mark.h),
// unless the command could not be run: the next run then tries again. The
// exit code.
int AnnounceChange(const std::string& command, const std::string& reserveFolder);
// A new script file, created exclusively with mode 0700 in TMP, TEMP or
// /tmp; -1 when none can be made. path receives its name.
int CreateCommandFile(std::string& path);
