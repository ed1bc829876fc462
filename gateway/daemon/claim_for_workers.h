#pragma once
// The hand-over that the Antivirus and Split managers share: each envelope
// of a scanned list goes to an idle worker of the pool as a heap copy,
// claimed into the worker's queue state first. The claims of one pass are
// made side by side (CQueue::Claim): a claim is a bare rename,
// but one whose envelope changed writes and flushes a new file.
#include <memory>
#include <type_traits>
#include <vector>

#include "gateway/core/log.h"
#include "gateway/queue/queue.h"

// Returns whether the last search found an idle worker; `handed` counts the
// envelopes given to a worker. An envelope whose claim fails stays where it
// was for a later pass and its worker is idle again.
template <class Pool>
bool ClaimForIdleWorkers(Pool& pool, CQueue& queue, std::vector<CEnvelope>& list, char state, const char* trace_format,
                         size_t& handed) {
  using Worker = std::remove_pointer_t<decltype(pool.FindIdle())>;
  std::vector<Worker*> workers;
  std::vector<std::unique_ptr<CEnvelope>> copies;
  bool found = false;
  for (const CEnvelope& envelope : list) {
    Worker* worker = pool.FindIdle();
    found = worker != nullptr;
    if (!found) break;
    // Reserved: the next search passes it by.
    worker->SetStatus("Work!");
    workers.push_back(worker);
    copies.push_back(std::make_unique<CEnvelope>(envelope));
  }
  list.clear();
  std::vector<CEnvelope*> batch;
  for (auto& copy : copies) batch.push_back(copy.get());
  const std::vector<char> claimed = queue.Claim(batch, state);
  for (size_t i = 0; i < workers.size(); ++i) {
    if (!claimed[i]) {
      workers[i]->SetStatus("");
      continue;
    }
    TraceMessage(kLogDetail, trace_format, copies[i]->GetId().c_str());
    workers[i]->AssignEnvelope(std::move(copies[i]));
    ++handed;
  }
  return found;
}
