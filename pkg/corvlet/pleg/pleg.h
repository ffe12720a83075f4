// The pod lifecycle event generator: lists every pod of the runtime once a
// second (relisting), compares each container's and sandbox's state with the
// previous listing, refreshes the pod status cache of every pod that
// changed, and hands the changes to the sync loop as pod lifecycle events
// through one bounded channel. It also says whether relisting still
// happens (Healthy), one of the agent's runtime health checks.
//
// A runtime state outside the contract's four is taken as "unknown": it
// refreshes the pod's status and is logged, and never ends the process.
//
// Thread safety: relist passes never overlap (the loop's and those a caller
// asks for take one lock), and the records are touched only inside a pass.
// Healthy and Watch may be called from any thread;
// the relist time is one atomic value. Sends wait while the channel is full,
// which stalls relisting (and Healthy reports it after 3 min).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "machinery/util/wait/periodic.h"
#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "pkg/corvlet/container/cache.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::pleg {

namespace container = ::unicorv::pkg::corvlet::container;

using PodLifeCycleEventType = std::string;
inline constexpr char kContainerStarted[] = "ContainerStarted";
inline constexpr char kContainerDied[] = "ContainerDied";
inline constexpr char kContainerRemoved[] = "ContainerRemoved";
// Only refreshes the status cache; never sent.
inline constexpr char kContainerChanged[] = "ContainerChanged";

struct PodLifecycleEvent {
  std::string ID;  // pod UID
  PodLifeCycleEventType Type;
  std::string Data;  // the container ID without its runtime type
  bool operator==(const PodLifecycleEvent&) const = default;
};
// The event in its source form, for log lines:
// &pleg.PodLifecycleEvent{ID:"uid", Type:"ContainerStarted", Data:"cid"}.
std::string SourceText(const PodLifecycleEvent& e);
using EventPtr = std::shared_ptr<const PodLifecycleEvent>;

// The bounded channel of events; one reader (the sync loop).
using EventChannel = base::BoundedQueue<EventPtr>;

inline constexpr auto kRelistThreshold = std::chrono::minutes(3);
inline constexpr auto kRelistPeriod = std::chrono::seconds(1);
inline constexpr size_t kChannelCapacity = 1000;

class GenericPLEG {
 public:
  // `cache` null: no cache (every cache step skipped). `clock` null: the real one.
  GenericPLEG(container::Runtime* runtime, size_t channel_capacity, base::clock::Duration relist_period,
              container::Cache* cache, base::clock::Clock* clock = nullptr);
  ~GenericPLEG();
  GenericPLEG(const GenericPLEG&) = delete;
  GenericPLEG& operator=(const GenericPLEG&) = delete;

  // Relists every period (measured from the end of the previous relist) on
  // the clock's timers until `stop` or the destructor.
  void Start(std::stop_token stop = {});
  EventChannel& Watch() { return events_; }
  // Called after each event is queued (from the relisting's thread), so a
  // reader without a thread of its own learns of it. Set before Start.
  void OnEvent(std::function<void()> queued);
  // OK while the last successful listing is at most 3 min old; else
  // "pleg was last seen active %v ago; threshold is %v".
  base::Status Healthy() const;

  // One pass; the loop's work, callable by tests. Passes never overlap:
  // one asked for while another runs follows it.
  void Relist();

  // For a caller that knows of a change (a container it just started) and
  // needs a listing that saw it: the passes begun so far, taken once the
  // change is made, then RelistAfter with it. A pass that began after that
  // and listed has seen the change, so callers that ask at once share one
  // pass instead of each listing every pod of the node in turn.
  uint64_t PassesBegun() const { return passes_begun_.load(); }
  void RelistAfter(uint64_t begun);

 private:
  struct PodRecord {
    container::PodPtr old, current;
  };
  void RelistLocked() REQUIRES(relist_mu_);
  void SetCurrent(const std::vector<container::PodPtr>& pods) REQUIRES(relist_mu_);
  base::Status UpdateCache(const container::PodPtr& pod, const std::string& uid);

  container::Runtime* const runtime_;
  const base::clock::Duration relist_period_;
  container::Cache* const cache_;
  base::clock::Clock* const clock_;
  EventChannel events_;

  // Nanoseconds since the epoch of the last successful listing; 0: none yet.
  std::atomic<int64_t> relist_time_ns_{0};

  // One pass at a time: the loop's, or one a caller asks for when it knows
  // of a change (a container it just started).
  base::Mutex relist_mu_;
  std::function<void()> on_event_ GUARDED_BY(relist_mu_);
  std::map<std::string, PodRecord> records_ GUARDED_BY(relist_mu_);
  std::map<std::string, container::PodPtr> to_reinspect_ GUARDED_BY(relist_mu_);
  // Passes numbered from 1 as they begin; the last one whose listing
  // succeeded (0: none).
  std::atomic<uint64_t> passes_begun_{0};
  uint64_t listed_pass_ GUARDED_BY(relist_mu_) = 0;

  std::stop_source own_stop_;
  std::unique_ptr<machinery::util::wait::Periodic> loop_;
};

}  // namespace unicorv::pkg::corvlet::pleg
