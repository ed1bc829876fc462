// Changes of many envelopes at once.
#include <algorithm>
#include <thread>

#include "gateway/queue/queue.h"

// Each change waits on the disk for its flushes; changes made side by side
// share the file system's commits, so a batch costs about what one change
// costs instead of that times its size. Claims flush nothing (a claim is a
// rename of the file as it stands): a thread for each would cost more than
// the renames, so they are made one after the other.
std::vector<char> CQueue::ChangeEnvelopeStates(const std::vector<CEnvelope*>& envelopes, char new_state) {
  std::vector<char> ok(envelopes.size(), 0);
  const auto change = [this, new_state](CEnvelope& envelope) {
    try {
      return ChangeEnvelopeState(envelope, new_state);
    } catch (...) {
      return false;
    }
  };
  std::vector<std::thread> helpers;
  size_t next = 0;
  const bool claims = std::all_of(envelopes.begin(), envelopes.end(),
                                  [new_state](const CEnvelope* e) { return IsClaim(e->GetState(), new_state); });
  try {
    for (; !claims && next + 1 < envelopes.size(); ++next) {
      helpers.emplace_back([&ok, &envelopes, &change, next] { ok[next] = change(*envelopes[next]); });
    }
  } catch (...) {
    // No thread to be had: what is left changes on this one.
  }
  for (; next < envelopes.size(); ++next) ok[next] = change(*envelopes[next]);
  for (std::thread& helper : helpers) helper.join();
  return ok;
}
