// A reflector keeps a store in step with one resource: it lists, replaces
// the store's content with the items, then follows watch after watch from the
// newest resource version seen. A watch that ends normally is followed by the
// next one without a new list, and a refused watch call is tried again 1s
// later at the same version; anything else ends the run, and the next run
// (one period later) lists again. Beside the watch the store can be resynced
// at a fixed period.
//
//   auto r = Reflector::New(lw, reflect::TypeOf<Pod>(), fifo, std::chrono::minutes(5));
//   UNICORV_RETURN_IF_ERROR(r->RunUntil(stop));
//
// Thread safety: the public calls may come from any thread. A run started by
// RunUntil holds no thread of its own: its list and each watch call run on
// the shared waiting pool, the watch's events are written to the store in
// turns on the delivery pool as the watch's queue reports them, and the
// pauses are clock timers. ListAndWatch runs on the caller's thread. With a
// resync period, a timer on the clock hands each resync to a worker thread
// shared by all reflectors. Both write the store, which must be
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include "base/source_location.h"
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/http/conn_errors.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/store.h"
#include "machinery/reflect/type.h"

namespace unicorv::client::tools::cache {

inline constexpr base::ErrorKind kErrStopRequested{base::Code::kCancelled, "Stop requested"};
inline constexpr base::ErrorKind kErrVeryShortWatch{base::Code::kUnavailable, "very short watch"};
// A watch call the server refused to connect: retried at the same resource
// version without a new list. Transports report it with this identity.
inline constexpr const base::ErrorKind& kErrConnectionRefused = base::http::kErrConnectionRefused;
// Run loops refuse a stop signal that is already given.
inline constexpr base::ErrorKind kErrAlreadyStopped{base::Code::kFailedPrecondition,
                                                    "reflector started with a stop signal already given"};

class Reflector {
 public:
  // `expected_type` may be null (no type check). The name is the creator's
  // source position: call New, or pass `where` when constructing in place.
  static std::unique_ptr<Reflector> New(std::shared_ptr<ListerWatcher> lw,
                                        const machinery::reflect::TypeInfo* expected_type, std::shared_ptr<Store> store,
                                        base::clock::Duration resync_period,
                                        base::SourceLocation where = base::SourceLocation::Current());
  Reflector(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* expected_type,
            std::shared_ptr<Store> store, base::clock::Duration resync_period,
            base::SourceLocation where = base::SourceLocation::Current());
  // Stops the run loop and waits for it.
  ~Reflector();
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;

  // Before running: the clock for the resync timer and watch durations, and
  // the question asked at each resync tick (absent: always).
  void set_clock(base::clock::Clock* clock) { clock_ = clock; }
  void set_should_resync(std::function<bool()> f) { should_resync_ = std::move(f); }
  // The pause between runs (1s); tests shorten it.
  void set_period(base::clock::Duration d) { period_ = d; }
  // Before running: called at each run's start (before its list) and end
  // (with the run's error, which is then not logged here), on the run's
  // thread of the moment.
  void set_run_hooks(std::function<void()> on_start, std::function<void(const Error&)> on_end) {
    on_run_start_ = std::move(on_start);
    on_run_end_ = std::move(on_end);
  }

  // Starts the run loop until `stop` (or the reflector's end) and returns at
  // once. Refuses a stop already given and a second start.
  base::Status RunUntil(std::stop_token stop);
  // Same, until the reflector is destroyed.
  base::Status Run();
  // After the stop signal of RunUntil: waits until the run loop has ended
  // (its watch stopped, no store write under way). At once when not started.
  void Join();

  // One list followed by watches until an end; an error only when listing
  // failed.
  Error ListAndWatch(std::stop_token stop);

  std::string LastSyncResourceVersion() const;
  const std::string& name() const { return name_; }

 private:
  struct RunState;
  class Loop;
  // The list of a run: the store replaced, the list's version in *rv.
  Error ListOnce(std::string* rv);
  // A watch call's error: whether it is retried (a refused connection).
  bool WatchFailed(const Error& werr);
  // One watch event into the store (*stored when it was written); an error
  // ends the watch.
  Error HandleEvent(const machinery::watch::Event& ev, bool* stored);
  // The end of a watch that closed after `count` events since `start`.
  Error WatchClosed(base::clock::SteadyTime start, int count);
  Error WatchHandler(machinery::watch::Interface& w, RunState& run, std::stop_token stop);
  // One run's resync timer. `mu` is held while a resync runs; the run's end
  // clears `live` under it, so no resync touches a finished run.
  struct ResyncTimer {
    base::Mutex mu;
    bool live GUARDED_BY(mu) = true;
    std::unique_ptr<base::clock::Timer> timer GUARDED_BY(mu);
    Reflector* reflector = nullptr;
    RunState* run = nullptr;
  };
  void ArmResync(const std::shared_ptr<ResyncTimer>& resync) REQUIRES(resync->mu);
  static void ResyncDue(const std::shared_ptr<ResyncTimer>& resync);
  void SetLastSyncResourceVersion(std::string rv);
  std::string TypeName() const;

  const std::string name_;
  const machinery::reflect::TypeInfo* const expected_type_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<ListerWatcher> lw_;
  base::clock::Duration period_ = std::chrono::seconds(1);
  const base::clock::Duration resync_period_;
  std::function<bool()> should_resync_;
  base::clock::Clock* clock_;

  mutable base::SharedMutex rv_mu_;
  std::string last_sync_resource_version_ GUARDED_BY(rv_mu_);

  std::function<void()> on_run_start_;
  std::function<void(const Error&)> on_run_end_;

  std::atomic<bool> started_{false};
  std::shared_ptr<Loop> loop_;
};

// The name of a reflector created at `where`: "file:line" with the file
// trimmed to the project-relative path.
std::string ReflectorName(const base::SourceLocation& where);

}  // namespace unicorv::client::tools::cache
