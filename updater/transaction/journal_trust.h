// The checks a recovery makes before it acts on a journal left on disk: the
// next run replays it as root, so the journal, its folder
// (JournalFile::Untrusted) and every path it names must be what a run of
// this updater could have written.
#pragma once

#include "updater/model/string.h"
#include "updater/transaction/journal_file.h"
#include "updater/transaction/journal_replay.h"

// The first path the state names outside what its transaction may touch, or
// empty. Targets lie below folder, home or reserveRoot (the lists file),
// "kept" and "clear" below reserveRoot, and reserve copies directly in the
// journal's reserve folder; no path holds a "." or ".." component.
STRING PathOutsideScope(const JournalState& state, const JournalFile& file, const STRING& folder, const STRING& home,
                        const STRING& reserveRoot);

// The first folder below folder, home or reserveRoot, on the way to a path
// the state names, that is a symbolic link, or empty. The paths are checked
// as strings only: a link planted by whoever may write below the bases
// folder would lead root's rename or unlink anywhere.
STRING LinkedTargetFolder(const JournalState& state, const STRING& folder, const STRING& home,
                          const STRING& reserveRoot);

// A file of the reserve folder that no record names (a copy, or the marker
// of an added file or folder, made for a record the journal no longer
// holds), or empty. Leftovers of a copy that was being written are named by
// their prefix and pass.
STRING UnnamedReserveCopy(const JournalState& state, const JournalFile& file);

// True when the reserve folder of file holds no copy: nothing of a
// transaction is left in the hidden folder without its journal.
bool ReserveFolderEmpty(const JournalFile& file);
