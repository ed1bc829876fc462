// The process-wide front-end state.
#include "updater/frontend/run_state.h"

volatile std::sig_atomic_t TerminateRequested = 0;

RunState& FrontEnd() {
  static RunState state;
  return state;
}

bool MirrorRun(RunMode mode) {
  const RunState& state = FrontEnd();
  return mode == kRunUpdate && state.RetranslateRequested && !state.MirrorRefused;
}
