#pragma once
// Time-to-die caches: short-lived facts about the outside world (MX
// addresses, unresolvable domains, unreachable next hops). Every entry carries
// its own expiry; expired entries go lazily, in a purge at the start of a
// lookup once the cache's purge time has come. Adding never purges. Every
// operation holds the cache's recursive lock for its whole duration, and
// results are copies.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/addr.h"
#include "gateway/core/clock.h"
#include "gateway/core/mutex.h"

template <typename V>
class CTTDCacheValue {
 public:
  CTTDCacheValue() = default;
  CTTDCacheValue(time_t expiry, V value, uint16_t tag) : expiry(expiry), value(std::move(value)), tag(tag) {}
  virtual ~CTTDCacheValue() = default;
  CTTDCacheValue(const CTTDCacheValue&) = default;
  CTTDCacheValue& operator=(const CTTDCacheValue&) = default;

  // By tag, then by value; the expiry takes no part.
  bool operator<(const CTTDCacheValue& other) const {
    if (tag != other.tag) return tag < other.tag;
    return value < other.value;
  }

  time_t expiry = 0;
  V value{};
  uint16_t tag = 0;
};

template <typename K>
class CTTDCacheKey {
 public:
  CTTDCacheKey(K key) : key(std::move(key)) {}  // NOLINT: keys convert implicitly
  virtual ~CTTDCacheKey() = default;
  CTTDCacheKey(const CTTDCacheKey&) = default;
  CTTDCacheKey& operator=(const CTTDCacheKey&) = default;
  bool operator<(const CTTDCacheKey& other) const { return key < other.key; }

  K key;
};

template <typename V>
class CTTDBasicCache {
 public:
  explicit CTTDBasicCache(time_t period) : purge_time_(NowTime() + period), period_(period) {}
  virtual ~CTTDBasicCache() = default;
  CTTDBasicCache(const CTTDBasicCache&) = delete;
  CTTDBasicCache& operator=(const CTTDBasicCache&) = delete;

  // Sets the period, and the next purge to now plus that period.
  void SetPeriod(time_t seconds) {
    std::lock_guard guard(lock_);
    period_ = seconds;
    purge_time_ = NowTime() + seconds;
  }
  time_t GetPeriod() {
    std::lock_guard guard(lock_);
    return period_;
  }
  time_t GetPurgeTime() {
    std::lock_guard guard(lock_);
    return purge_time_;
  }

 protected:
  // Drops what expired at or before the stored purge time; called with the
  // lock held.
  virtual void Purge() = 0;

  void PurgeIfDue() {
    if (NowTime() >= purge_time_) Purge();
  }

  // One purge pass over the entries in container order: `expiry_of` reads an
  // entry's expiry, `mark` records one to drop. The next purge time becomes
  // the earliest surviving expiry below the first entry's (that one itself
  // when none is), or now plus the period for an empty container.
  template <typename Container, typename ExpiryOf, typename Mark>
  void Sweep(const Container& entries, ExpiryOf expiry_of, Mark mark) {
    time_t candidate = entries.empty() ? 0 : expiry_of(*entries.begin());
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const time_t expiry = expiry_of(*it);
      if (expiry <= purge_time_) {
        mark(it);
      } else if (expiry < candidate) {
        candidate = expiry;
      }
    }
    purge_time_ = candidate != 0 ? candidate : NowTime() + period_;
  }

  RecursiveMutex lock_;

 private:
  time_t purge_time_;
  time_t period_;
};

// A set of entries without duplicates under the entry ordering.
template <typename V>
class CTTDSetCache : public CTTDBasicCache<V> {
 public:
  using Entry = CTTDCacheValue<V>;
  using CTTDBasicCache<V>::CTTDBasicCache;

  // Inserts the entry, replacing an equivalent one (so renewing its expiry).
  void Add(const V& value, time_t time_to_live, uint16_t tag) {
    std::lock_guard guard(this->lock_);
    Entry entry(NowTime() + time_to_live, value, tag);
    entries_.erase(entry);
    entries_.insert(std::move(entry));
  }

  // Drops the value stored with tag 0 (an address that answered again).
  void Remove(const V& value) {
    std::lock_guard guard(this->lock_);
    entries_.erase(Entry(0, value, 0));
  }

  // Purges when due, then looks for the value stored with tag 0.
  bool Contains(const V& value) {
    std::lock_guard guard(this->lock_);
    this->PurgeIfDue();
    return entries_.count(Entry(0, value, 0)) != 0;
  }

  size_t Size() {
    std::lock_guard guard(this->lock_);
    return entries_.size();
  }

 protected:
  void Purge() override {
    std::vector<typename std::set<Entry>::const_iterator> marked;
    this->Sweep(
        entries_, [](const Entry& e) { return e.expiry; }, [&](auto it) { marked.push_back(it); });
    for (auto it : marked) entries_.erase(it);
  }

 private:
  std::set<Entry> entries_;
};

// Several entries per key, kept in insertion order within a key.
template <typename K, typename V>
class CTTDMapCache : public CTTDBasicCache<V> {
 public:
  using Entry = CTTDCacheValue<V>;
  using Key = CTTDCacheKey<K>;
  using CTTDBasicCache<V>::CTTDBasicCache;

  // Appends an entry under the key; nothing is replaced.
  void Add(const K& key, const V& value, time_t time_to_live, uint16_t tag) {
    std::lock_guard guard(this->lock_);
    entries_.emplace(Key(key), Entry(NowTime() + time_to_live, value, tag));
  }

  // Purges when due, then copies the key's entries into `out`, sorted by tag
  // and value with equal ones in insertion order. True when any were found.
  bool Find(const K& key, std::vector<Entry>& out) {
    out.clear();
    std::lock_guard guard(this->lock_);
    this->PurgeIfDue();
    const auto [first, last] = entries_.equal_range(Key(key));
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    std::stable_sort(out.begin(), out.end());
    return !out.empty();
  }

  // Appends the key's values, in Find's order, to `out` (not emptied first).
  bool GetAddresses(const K& key, std::vector<V>& out) {
    std::vector<Entry> found;
    if (!Find(key, found)) return false;
    for (auto& entry : found) out.push_back(std::move(entry.value));
    return true;
  }

  size_t Size() {
    std::lock_guard guard(this->lock_);
    return entries_.size();
  }

 protected:
  // A key with any expired entry loses all its entries: the set of MX
  // addresses of a domain is only meaningful whole.
  void Purge() override {
    std::set<Key> stale_keys;
    this->Sweep(
        entries_, [](const auto& item) { return item.second.expiry; }, [&](auto it) { stale_keys.insert(it->first); });
    for (const Key& key : stale_keys) entries_.erase(key);
  }

 private:
  std::multimap<Key, Entry> entries_;
};

class CTTDMXCache : public CTTDMapCache<std::string, addr_t> {
 public:
  CTTDMXCache() : CTTDMapCache(1800) {}
};

class CTTDUnresolvedCache : public CTTDSetCache<std::string> {
 public:
  CTTDUnresolvedCache() : CTTDSetCache(3600) {}
};

class CTTDUnreachableCache : public CTTDSetCache<addr_t> {
 public:
  CTTDUnreachableCache() : CTTDSetCache(1800) {}
};
