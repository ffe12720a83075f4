// One object per key for a fixed lifetime, fetched again through the update
// function when missing or expired. A failed update stores nothing, so the
// next Get tries again. Two Gets that both miss may both update; the entry
// stored last stays.
//
// Thread safety: any number of threads; the update runs without the lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::pkg::corvlet::util::cache {

template <typename T>
class ObjectCache {
 public:
  using Updater = std::function<base::Result<T>()>;
  // `clock` (null: the real one) must outlive the cache.
  ObjectCache(Updater updater, base::clock::Duration ttl, base::clock::PassiveClock* clock = nullptr)
      : updater_(std::move(updater)), ttl_(ttl), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  base::Result<T> Get(const std::string& key) {
    {
      base::MutexLock l(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        if (clock_->Now() - it->second.stored <= ttl_) return it->second.value;
        entries_.erase(it);
      }
    }
    UNICORV_ASSIGN_OR_RETURN(T value, updater_());
    base::MutexLock l(mu_);
    entries_[key] = Entry{value, clock_->Now()};
    return value;
  }

 private:
  struct Entry {
    T value;
    base::clock::Time stored;
  };
  const Updater updater_;
  const base::clock::Duration ttl_;
  base::clock::PassiveClock* const clock_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::util::cache
