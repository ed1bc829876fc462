// Changes of many envelopes at once.
#include <algorithm>
#include <thread>

#include "gateway/queue/queue.h"

namespace {
bool ChangeQuietly(CQueue& queue, CEnvelope& envelope, char new_state) {
  try {
    return queue.ChangeEnvelopeState(envelope, new_state);
  } catch (...) {
    return false;
  }
}
}  // namespace

// Each change waits on the disk for its flushes; changes made side by side
// share the file system's commits, so a batch costs about what one change
// costs instead of that times its size. Claims flush nothing (a claim is a
// rename of the file as it stands): a thread for each would cost more than
// the renames, so they are made one after the other.
std::vector<char> CQueue::ChangeEnvelopeStates(const std::vector<CEnvelope*>& envelopes, char new_state) {
  std::vector<char> ok(envelopes.size(), 0);
  std::vector<std::thread> helpers;
  size_t next = 0;
  const bool claims = std::all_of(envelopes.begin(), envelopes.end(),
                                  [new_state](const CEnvelope* e) { return IsClaim(e->GetState(), new_state); });
  try {
    for (; !claims && next + 1 < envelopes.size(); ++next) {
      helpers.emplace_back(
          [this, &ok, &envelopes, next, new_state] { ok[next] = ChangeQuietly(*this, *envelopes[next], new_state); });
    }
  } catch (...) {
    // No thread to be had: what is left changes on this one.
  }
  for (; next < envelopes.size(); ++next) ok[next] = ChangeQuietly(*this, *envelopes[next], new_state);
  for (std::thread& helper : helpers) helper.join();
  return ok;
}
