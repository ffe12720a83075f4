// Two bounded in-memory caches.
//
// Cache<V>: 64-bit keys in 32 independently locked shards (a key's shard is
// its low 5 bits). A full shard evicts an arbitrary entry; no recency is kept,
// and per-shard limits make the total bound approximate.
//
// LRUExpireCache<K, V>: entries with a time to live, bounded by size with
// least-recently-used eviction. Expiry is checked only by Get.
//
// Thread safety: both may be used from any number of threads. Cache takes one
// shard's lock per operation (shared for Get); LRUExpireCache serialises every
// operation on one lock, since a lookup changes the recency order.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::machinery::util::cache {

template <typename V>
class Cache {
 public:
  static constexpr int kShards = 32;

  // Each shard holds max(max_size, 32) / 32 entries.
  explicit Cache(int64_t max_size) {
    if (max_size < kShards) max_size = kShards;
    for (Shard& s : shards_) s.max_size = static_cast<size_t>(max_size / kShards);
  }

  // True when the key was present and its value was replaced.
  bool Add(uint64_t key, V value) {
    Shard& s = shards_[key % kShards];
    base::WriterLock lock(s.mu);
    auto it = s.items.find(key);
    if (it != s.items.end()) {
      it->second = std::move(value);
      return true;
    }
    if (s.items.size() >= s.max_size) s.items.erase(s.items.begin());
    s.items.emplace(key, std::move(value));
    return false;
  }

  std::optional<V> Get(uint64_t key) const {
    const Shard& s = shards_[key % kShards];
    base::ReaderLock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  size_t ShardCapacity() const { return shards_[0].max_size; }

 private:
  struct Shard {
    mutable base::SharedMutex mu;
    std::unordered_map<uint64_t, V> items GUARDED_BY(mu);
    size_t max_size = 1;
  };
  std::array<Shard, kShards> shards_;
};

template <typename K, typename V>
class LRUExpireCache {
 public:
  // REQUIRES: size > 0. `clk` must outlive the cache.
  explicit LRUExpireCache(int size, const clock::PassiveClock& clk = clock::RealClock::Get())
      : clock_(clk), size_(size > 0 ? static_cast<size_t>(size) : 0) {
    if (size <= 0) base::LogFatal("Must provide a positive size");
  }

  // Adds or replaces key, expiring ttl from now, as the most recently used.
  void Add(const K& key, V value, clock::Duration ttl) {
    base::MutexLock lock(mu_);
    clock::Time expire = clock_.Now() + ttl;
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expire = expire;
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.push_back(Entry{key, std::move(value), expire});
    index_.emplace(key, std::prev(order_.end()));
    if (order_.size() > size_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  // The value while now is not after its expiry; an expired entry is removed.
  std::optional<V> Get(const K& key) {
    base::MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    if (clock_.Now() > it->second->expire) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    return it->second->value;
  }

  void Remove(const K& key) {
    base::MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  // Least recently used first, expired entries included.
  std::vector<K> Keys() const {
    base::MutexLock lock(mu_);
    std::vector<K> out;
    out.reserve(order_.size());
    for (const Entry& e : order_) out.push_back(e.key);
    return out;
  }

 private:
  struct Entry {
    K key;
    V value;
    clock::Time expire;
  };

  const clock::PassiveClock& clock_;
  const size_t size_;
  mutable base::Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // least recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace unicorv::machinery::util::cache
