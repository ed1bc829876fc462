// The post-update mark: the durable note, in orvalle's reserve folder, that
// a committed change of the bases has not been announced yet.
//
// A change of the bases counts at its journal's commit, but the daemon that
// loads them learns of it only from the post-update command, which the front
// end runs after the engine. So from the commit until that command has run,
// the journal, this mark or both are on disk:
// - the finish of a committed update or rollback (the run's own, or the
//   recovery of one a killed run left) makes the mark before its journal
//   goes: an empty file ".orvalle-post-update" in the reserve folder, opened
//   without following a link (no_follow.h); it counts once the folder has
//   been synced (step "post-update-marked"). A rollback empties the reserve
//   folder earlier in its finish, so the mark is made after that;
// - a run that finds the mark counts as an update (exit 1, post-update
//   command), whatever becomes of its own work, as a run that finishes a
//   committed journal does;
// - the front end removes the mark only after the command ran (steps
//   "post-update-command" before it, "post-update-ran" after), or at once
//   when none is configured, and syncs the folder. A command that could not
//   be run leaves it for the next run.
// A kill between the command's end and the mark's removal runs the command
// once more with the next run: each change is announced at least once, and
// exactly once unless the process dies right there. Telling the daemon twice
// to load the same bases costs a reload; never telling it keeps the old
// bases loaded.
#pragma once

#include "updater/model/string.h"

inline constexpr const char* kPostUpdateMarkName = ".orvalle-post-update";

// Makes the mark in reserveFolder and syncs the folder; true once it is
// there and durable.
bool MarkPostUpdatePending(const STRING& reserveFolder);
// True when the mark is in reserveFolder.
bool PostUpdatePending(const STRING& reserveFolder);
// Removes the mark and syncs the folder; true when none is left.
bool ClearPostUpdatePending(const STRING& reserveFolder);
