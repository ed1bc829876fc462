#pragma once
// Finishing a split that counted (its journal is in place, split_journal.h):
// the split worker right after its commit, the split manager later for what
// a full disk, a stop or a crash left unfinished.
//
// Each new envelope ("part") not stored yet is stored in esToSend under the id the
// journal gives it; once all are, the source goes to esFinished and the journal is
// removed. A part counts as stored when the journal marks it so, or, for a
// split not committed just now, when SplitPartStored finds it. The source is
// never dropped while a part cannot be read: its recipients would be lost
// without a word. Such a split stays as it is, and is logged.
#include <string>

#include "gateway/queue/split_journal.h"

class CEnvelope;
class CQueue;
class FailureRunLog;

enum class SplitFinish {
  kFinished,    // every part stored; the source and the journal are gone
  kUnfinished,  // a part could not be stored now (a full disk), or the journal
                // could not be removed: try later
  kPartLost,    // only lost parts are left: source and journal stay (logged)
};

// `held`: the source as its split worker holds it, or null (it is read from
// the folder). `fresh`: the journal was committed just now, so no part can
// be stored yet. The parts stored are marked in the journal when the split
// stays unfinished. A part that cannot be stored is logged through the
// failure log.
SplitFinish FinishSplit(CQueue& queue, const std::string& env_folder, SplitJournal& journal, CEnvelope* held,
                        bool fresh, FailureRunLog& failures);
