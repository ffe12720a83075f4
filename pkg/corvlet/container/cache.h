// The pod status cache: the latest runtime PodStatus of every pod with the
// time it was taken, and a wait for a status at least as new as a given
// time. The lifecycle event generator writes it (Set after a relisting,
// then UpdateTime with the relisting's time); pod workers read it
// (GetNewerThan the time of their previous sync, so they never act on a
// status older than their own last action).
//
// Thread safety: any number of threads. Entries never change once stored,
// so one status may be handed to many readers, who must not change it. A
// waiting reader holds no lock; the writer hands it the entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

struct CachedStatus {
  PodStatusPtr Status;  // never null
  base::Status Error;   // the runtime's error when the status was taken
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The pod's status and error; for a pod not held, a status with only the
  // UID and no error. Never waits.
  virtual CachedStatus Get(const std::string& uid) = 0;
  // Waits (without a time limit, or until `stop`: then Cancelled) for an
  // entry modified strictly after `min_time`, or for the global timestamp
  // to pass it; a later Set or UpdateTime at exactly `min_time` also wakes.
  virtual CachedStatus GetNewerThan(const std::string& uid, Time min_time, std::stop_token stop = {}) = 0;
  // The same without waiting: `ready` runs once with that entry, on the
  // thread that stores it (or at once, on the caller's, when the entry is
  // new enough already), under the cache's lock: it may only hand the
  // status on, never call the cache. It may never run (the pod's status
  // never gets newer); it is dropped with the cache.
  virtual void OnNewerThan(const std::string& uid, Time min_time, std::function<void(CachedStatus)> ready) = 0;
  // Replaces the pod's entry and wakes its readers waiting for `timestamp`
  // or earlier.
  virtual void Set(const std::string& uid, PodStatusPtr status, base::Status err, Time timestamp) = 0;
  // Removes the pod's entry; its waiting readers are not woken.
  virtual void Delete(const std::string& uid) = 0;
  // Every pod is current up to `timestamp` (also when older than before);
  // wakes every reader waiting for that time or earlier.
  virtual void UpdateTime(Time timestamp) = 0;
};

std::unique_ptr<Cache> NewCache();

}  // namespace unicorv::pkg::corvlet::container
