#pragma once
// An engine facade that makes a check once more when the engine processes
// died under it, on the engine the facade has started again: the bridge's
// one retry (the engine service's facade makes none of its own).
#include <memory>

#include "gateway/analysis/engine_facade.h"

// Wraps engine. A CheckFile that fails because the connection to the engine
// processes was lost before the check's time-out (its scanning child, the
// scan server or the engine manager ended: the facade starts them again on
// the next call) is made once more, and its second answer counts. A check that ran into its time-out, a
// second loss and every other failure are thrown as they came: they read as
// ERROR, never as clean.
std::unique_ptr<EngineFacade> RetryLostChecks(std::unique_ptr<EngineFacade> engine);
