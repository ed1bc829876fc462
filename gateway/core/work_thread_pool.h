#pragma once
// CWorkThreadPool: the workers of one manager. A locked, size-limited list of
// running CWorkTask objects that the pool makes from a settings record,
// starts, finds by their status string (empty: idle; otherwise an exact key
// such as a client address or a domain), collects once their threads ended,
// and stops.
//
// Only the owning manager's thread adds, collects and stops workers, so the
// pointers FindIdle and FindByKey return stay valid on that thread after the
// pool lock is released. A new worker is awaited outside the pool lock and
// only for a bounded time: one worker that never reports ready must not
// freeze the pool.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/log.h"
#include "gateway/core/mutex.h"
#include "gateway/core/task.h"

// How long AddTask waits for a new worker to report ready.
inline constexpr int kWorkerReadyLimitMs = 30000;

template <class T>
class CWorkThreadPool {
 public:
  CWorkThreadPool() = default;
  virtual ~CWorkThreadPool() = default;  // the owner has emptied it with StopAll
  CWorkThreadPool(const CWorkThreadPool&) = delete;
  CWorkThreadPool& operator=(const CWorkThreadPool&) = delete;

  void SetSize(uint32_t size) { size_ = size; }
  uint32_t GetSize() const { return size_; }

  // Makes, starts and keeps one worker. False when the pool is full, or the
  // worker could not be made, or did not report ready with error 0 in time.
  // An exception from the thread library (no thread can be made) passes on.
  template <class Settings>
  bool AddTask(const Settings& settings) {
    if (CountAlive() >= size_) return false;
    T* task = nullptr;
    try {
      task = new T(settings);
    } catch (...) {
      return false;
    }
    bool ready = false;
    try {
      ready = task->Start(true, kWorkerReadyLimitMs);
    } catch (...) {
      delete task;
      throw;
    }
    if (!ready || task->GetError() != 0) {
      task->Stop();
      delete task;
      return false;
    }
    std::lock_guard guard(lock_);
    workers_.push_back(task);
    return true;
  }

  // Makes, starts and keeps one worker without waiting for it to report
  // ready: for workers whose start cannot fail and that carry their pool key
  // from construction, so that the caller may take the next one at once.
  // False when the pool is full or the worker could not be made.
  template <class Settings>
  bool AddStartedTask(const Settings& settings) {
    if (CountAlive() >= size_) return false;
    std::unique_ptr<T> task;
    try {
      task = std::make_unique<T>(settings);
    } catch (...) {
      return false;
    }
    task->Start(false, 0);
    std::lock_guard guard(lock_);
    workers_.push_back(task.release());
    return true;
  }

  // AddTask as many times as the size (a pool holding k workers tops up by
  // size - k); false only when a worker's thread could not be made.
  template <class Settings>
  bool Fill(const Settings& settings) {
    try {
      for (uint32_t i = 0; i < size_; ++i) AddTask(settings);
    } catch (...) {
      LogMessage(kLogError, kLogChannelSystem, "%s", "Cannot create a new thread, check system limits.");
      TraceMessage(kLogDetail, "%s\n", "Cannot create a new thread. You should check system limits.");
      return false;
    }
    return true;
  }

  // Stops every worker, takes the new size and fills the pool from the
  // settings (the workers of a settings application all share one record).
  template <class Settings>
  void Restart(uint32_t size, const Settings& settings) {
    StopAll();
    SetSize(size);
    Fill(settings);
  }

  // Drops the workers whose threads ended and makes new ones in their place,
  // so that a worker lost to an unexpected end does not shrink the pool.
  template <class Settings>
  void Replenish(const Settings& settings) {
    if (CollectFinished() > 0) Fill(settings);
  }

  // Held workers, finished but not yet collected ones included.
  uint32_t CountAlive() {
    std::lock_guard guard(lock_);
    return static_cast<uint32_t>(workers_.size());
  }

  // The first running worker, in list order, whose status is empty.
  T* FindIdle() {
    std::lock_guard guard(lock_);
    std::string status;
    for (T* task : workers_) {
      if (!task->IsRunning()) continue;
      task->GetStatus(status);
      if (status.empty()) return task;
    }
    return nullptr;
  }

  // Running workers whose status equals the key byte for byte.
  uint32_t CountByKey(const std::string& key) {
    std::vector<T*> found;
    FindByKey(key, found);
    return static_cast<uint32_t>(found.size());
  }

  void FindByKey(const std::string& key, std::vector<T*>& out) {
    std::lock_guard guard(lock_);
    std::string status;
    for (T* task : workers_) {
      if (!task->IsRunning()) continue;
      task->GetStatus(status);
      if (status == key) out.push_back(task);
    }
  }

  // Calls f with every running worker, in list order, outside the pool lock
  // (the owning manager's thread only: the workers stay valid meanwhile).
  template <class F>
  void ForEachRunning(F f) {
    std::vector<T*> running;
    {
      std::lock_guard guard(lock_);
      for (T* task : workers_) {
        if (task->IsRunning()) running.push_back(task);
      }
    }
    for (T* task : running) f(task);
  }

  // Deletes every held worker whose thread has ended; the number removed.
  uint32_t CollectFinished() {
    std::lock_guard guard(lock_);
    uint32_t removed = 0;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->IsRunning()) {
        ++it;
        continue;
      }
      delete *it;
      it = workers_.erase(it);
      ++removed;
    }
    if (removed > 0) TraceMessage(kLogDetail, "Garbaged %d thread.\n", static_cast<int>(removed));
    return removed;
  }

  // Stops every worker (each finishes what it holds), then deletes them all.
  void StopAll() {
    std::lock_guard guard(lock_);
    for (T* task : workers_) task->Stop();
    CollectFinished();
    for (T* task : workers_) delete task;  // none is left running by now
    workers_.clear();
  }

 private:
  std::list<T*> workers_;
  uint32_t size_ = 0;
  RecursiveMutex lock_;
};
