/*
 * Serves reads and watches of one resource from a memory cache and passes writes on to the
 * storage. A reflector lists and watches the storage into `watch_cache_`; its events go through
 * ProcessEvent into `incoming_`, and DispatchTurn takes them out for the watchers in `indexes_`.
 * An empty resource version reads the storage, "0" reads the cache unless it lags behind writes
 * answered here, and a higher version waits for the cache to reach it. Writes wait for the first
 * list, then record their version in `written_rv_` and `written_keys_`, which reads and update
 * suggestions compare with the cache. Stopping closes the queue, joins the reflector, lets the
 * dispatcher drain, and then terminates the watchers.
 */
#include "server/storage/cacher/cacher.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/meta/accessor.h"
#include "server/storage/cacher/delivery_group.h"
#include "server/storage/known_revision.h"
#include "server/util/trace/trace.h"

namespace unicorv::server::storage::cacher {
namespace meta = ::unicorv::machinery::api::meta;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace reflect = ::unicorv::machinery::reflect;
namespace watch = ::unicorv::machinery::watch;

namespace {

// A watcher, and the group it joined (if any), whose pass hands it its
// events in place of the dispatcher.
struct Indexed {
  std::shared_ptr<CacheWatcher> w;
  // Null while the dispatcher itself calls Add on the watcher.
  std::shared_ptr<DeliveryGroup> group;
};
using WatcherMap = std::map<int64_t, Indexed>;

// One stop token for "the request ended or the Cacher stopped".
class MergedStop {
 public:
  MergedStop(std::stop_token a, std::stop_token b) : a_(std::move(a), Fire{&src_}), b_(std::move(b), Fire{&src_}) {}
  std::stop_token token() const { return src_.get_token(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  // Declared before the two callbacks, so it is built first and destroyed last. A callback on an
  // already stopped token fires inside its constructor and needs a live source.
  std::stop_source src_;
  std::stop_callback<Fire> a_;
  std::stop_callback<Fire> b_;
};

// The index values an event concerns. `supported` is false when there are none; the dispatcher
// then offers the event to every value's watchers.
struct TriggerValues {
  std::vector<std::string> values;
  bool supported = false;
};

// Takes the first trigger value of the object now and of the object before. An object moved from
// "n1" to "n2" gives {"n2", "n1"}, so the watchers of "n1" hear that it left; an unchanged one
// gives {"n1"}.
TriggerValues ComputeTriggerValues(const TriggerPublisherFunc& trigger, const WatchCacheEvent& ev) {
  TriggerValues out;
  if (!trigger) return out;
  auto now = trigger(const_cast<runtime::Object&>(*ev.Object));
  if (!now.empty()) out.values.push_back(now.front().Value);
  if (ev.PrevObject) {
    auto before = trigger(const_cast<runtime::Object&>(*ev.PrevObject));
    // An equal value is left out, or the dispatcher would offer the event to the same bucket
    // twice.
    if (!before.empty() && (out.values.empty() || before.front().Value != out.values.front())) {
      out.values.push_back(before.front().Value);
    }
  }
  out.supported = !out.values.empty();
  return out;
}

}  // namespace

// The registered watchers and their delivery groups. It is shared rather than owned by the Cacher
// alone, because a watcher's forget callback holds it and may run after the Cacher is gone.
struct Cacher::Indexes {
  base::Mutex mu;
  // One counter serves both maps, so an id names one watcher whichever index it is in.
  int64_t next_id GUARDED_BY(mu) = 0;
  // Watchers without an index value, by their key without a trailing "/":
  // an event goes only to those whose key is the event's or one above it.
  std::map<std::string, WatcherMap> by_key GUARDED_BY(mu);
  // Watchers whose predicate gives an index value, by that value. An event with trigger values
  // visits the buckets of those values and skips the rest.
  std::map<std::string, WatcherMap> by_value GUARDED_BY(mu);
  // The groups of one bucket (index and value) and loop.
  using GroupKey = std::tuple<bool, std::string, const void*>;
  std::map<GroupKey, std::shared_ptr<DeliveryGroup>> groups GUARDED_BY(mu);

  size_t CountLocked() const REQUIRES(mu) {
    size_t n = 0;
    for (const auto& [k, m] : by_key) n += m.size();
    for (const auto& [v, m] : by_value) n += m.size();
    return n;
  }

  // `value`: the index value, or the key for a watcher without one.
  void Forget(int64_t id, const std::string& value, bool supported) {
    Indexed hold;  // released after the lock
    base::MutexLock l(mu);
    auto& index = supported ? by_value : by_key;
    auto m = index.find(value);
    // The dispatcher or TerminateAllWatchers may have taken the watcher out already; forgetting it
    // again does nothing.
    if (m == index.end()) return;
    if (auto it = m->second.find(id); it != m->second.end()) {
      hold = std::move(it->second);
      m->second.erase(it);
      // The entry is moved out first and then leaves its group, since LeaveLocked needs both its
      // watcher and its group pointer.
      LeaveLocked(hold);
    }
    // Empty buckets go, so the index does not grow with keys that nobody watches any more.
    if (m->second.empty()) index.erase(m);
  }

  // The watcher leaves its group and joins the one of `loop` (null: none).
  void Join(int64_t id, const std::string& value, bool supported, const std::shared_ptr<CacheWatcher>& w,
            const void* loop) {
    // Declared ahead of the lock, so the last reference to the old group may drop once `mu` is
    // free.
    std::shared_ptr<DeliveryGroup> old;  // released after the lock
    base::MutexLock l(mu);
    auto& index = supported ? by_value : by_key;
    auto m = index.find(value);
    if (m == index.end()) return;
    auto it = m->second.find(id);
    if (it == m->second.end()) return;  // forgotten: stopped
    old = it->second.group;
    LeaveLocked(it->second);
    // With no loop the entry stays without a group, and the dispatcher hands it events directly
    // again.
    if (!loop) return;
    // Watchers share a group when index kind, value and loop are all equal. As a group never spans
    // two buckets, one push while a bucket is walked serves all its members there.
    auto& g = groups[GroupKey{supported, value, loop}];
    if (!g) g = std::make_shared<DeliveryGroup>();
    g->Add(w);
    it->second.group = g;
  }

  // Takes the entry out of its group, if it has one. When Remove returns true the group is dropped
  // from `groups` too, found by pointer because the entry does not keep its GroupKey.
  void LeaveLocked(Indexed& e) REQUIRES(mu) {
    if (!e.group) return;
    if (e.group->Remove(e.w.get())) {
      for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->second == e.group) {
          groups.erase(it);
          break;
        }
      }
    }
    e.group.reset();
  }
};

// Gives the reflector the storage as its source. It works on plain contexts, tied to no request,
// and with a predicate that selects everything, since the cache must hold what any later read may
// select.
class Cacher::ListerWatcher final : public client::tools::cache::ListerWatcher {
 public:
  ListerWatcher(std::shared_ptr<Interface> storage, std::string prefix, std::function<ObjectPtr()> new_list)
      : storage_(std::move(storage)), prefix_(std::move(prefix)), new_list_(std::move(new_list)) {}

  // Always the latest state: list options are not used.
  std::pair<ObjectPtr, Error> List(const metav1::ListOptions&) override {
    // A new list object per call, so a relist does not write into the one returned earlier.
    ObjectPtr list = new_list_();
    Error err = storage_->List(Context(), prefix_, "", EverythingPredicate(), list);
    if (err) return {nullptr, err};
    return {list, {}};
  }

  std::pair<WatchPtr, Error> Watch(const metav1::ListOptions& options) override {
    // Here the version does count: the watch goes on from the version the reflector passes.
    return storage_->WatchList(Context(), prefix_, options.ResourceVersion, EverythingPredicate());
  }

 private:
  const std::shared_ptr<Interface> storage_;
  const std::string prefix_;
  const std::function<ObjectPtr()> new_list_;
};

// Checks the config before building anything, as the constructor dereferences the storage and the
// type. When Start fails, the returned status comes with the half-started Cacher already
// destroyed.
base::Result<std::unique_ptr<Cacher>> NewCacherFromConfig(CacherConfig config) {
  if (config.CacheCapacity <= 0) {
    return base::Status(kErrBadCacheSize,
                        fmt::format("invalid watch cache size {} for {}: it must be at least 1", config.CacheCapacity,
                                    config.ResourcePrefix));
  }
  if (!config.Storage || !config.Type || !config.KeyFunc || !config.GetAttrsFunc || !config.NewListFunc) {
    return base::InvalidArgument("cacher config for " + config.ResourcePrefix +
                                 " needs storage, type, key, attribute and list functions");
  }
  // The codec is checked against the example when both are given, so a mismatch shows at startup
  // and not at the first read.
  if (config.Codec && config.Example) {
    if (auto st = runtime::CheckCodec(*config.Codec, config.Example, {}); !st.ok()) {
      return base::InvalidArgument("storage codec doesn't seem to match given type: " + st.message());
    }
  }
  std::unique_ptr<Cacher> c(new Cacher(std::move(config)));
  UNICORV_RETURN_IF_ERROR(c->Start());
  return c;
}

// The initializers read `config_`, not the parameter, which has been moved from. The clock and the
// versioner fall back to the real clock and the storage's own versioner when the config has none.
Cacher::Cacher(CacherConfig config)
    : config_(std::move(config)),
      storage_(config_.Storage),
      versioner_(config_.Versioner ? config_.Versioner : &config_.Storage->Versioner()),
      clock_(config_.Clock ? config_.Clock : &base::clock::RealClock::Get()),
      type_name_(config_.Type->name),
      budget_(clock_),
      watch_cache_(std::make_shared<WatchCache>(config_.CacheCapacity, config_.KeyFunc, config_.GetAttrsFunc, clock_)),
      indexes_(std::make_shared<Indexes>()) {
  auto lw = std::make_shared<ListerWatcher>(storage_, config_.ResourcePrefix, config_.NewListFunc);
  reflector_ = client::tools::cache::Reflector::New(lw, config_.Type, watch_cache_, base::clock::Duration(0));
  reflector_->set_clock(clock_);
  reflector_->set_period(std::chrono::seconds(1));
  // These hooks and the event callback below hold a bare `this`. That holds because OnStop joins
  // the reflector before the members go away.
  reflector_->set_run_hooks([this] { BeginCaching(); }, [this](const Error& err) { EndCaching(err); });
  watch_cache_->SetOnEvent([this](const EventPtr& ev) { ProcessEvent(ev); });
}

// `dispatching_` is set before the queue can wake the dispatcher and before the reflector runs,
// since OnStop decides by it whether there is a drain to wait for.
base::Status Cacher::OnStart() {
  {
    base::MutexLock l(dispatch_mu_);
    dispatching_ = true;
  }
  incoming_.SetOnReady([this] { dispatch_turns_.Wake(); });
  // A stop that came during the start leaves the caching loop unstarted.
  if (StopToken().stop_requested()) return base::OkStatus();
  return reflector_->RunUntil(StopToken());
}

// The reflector and the dispatcher call into this object, so both must have finished before its
// members are destroyed.
Cacher::~Cacher() { StopAndJoin(); }

void Cacher::Stop() { (void)base::Service::Stop(); }

void Cacher::OnStopRequested() {
  // A writer waiting for room in the queue gives up; the dispatcher drains it.
  incoming_.Close();
  // Reads waiting for the cache go on, to the stop's error.
  watch_cache_->ReleaseWaiters();
  // Waiters are fired with `true` even though the cache may not be filled. WhenFresh's callbacks
  // look at StopRequested themselves and let their read go on.
  FireReadyWaiters();
}

// The order matters: joining the reflector ends the source of new events, the dispatcher then
// drains the queue, and the watchers are terminated last, after they were offered what was still
// queued.
base::Status Cacher::OnStop() {
  incoming_.Close();  // also after a start that never ran
  reflector_->Join();
  {
    // The dispatcher drains what was queued before the close.
    base::MutexLock l(dispatch_mu_);
    // Passes at once when OnStart never ran, as no dispatcher would then set `dispatched_all_`.
    dispatch_cv_.Wait(l, [&]() REQUIRES(dispatch_mu_) { return !dispatching_ || dispatched_all_; });
  }
  incoming_.SetOnReady(nullptr);
  dispatch_turns_.Close();
  {
    base::MutexLock l(ready_mu_);
    // Later calls to WaitReady find the cache not ready and end with the stop's error, not with a
    // read of a cache that no longer follows the storage.
    ready_ = false;
    ready_cv_.NotifyAll();
  }
  TerminateAllWatchers();
  return base::OkStatus();
}

// Runs as a reflector cycle begins. The cache counts as ready not here but once the cycle's list
// has replaced its content, which is when the callback below fires.
void Cacher::BeginCaching() {
  listed_.store(false);
  watch_cache_->SetOnReplace([this] {
    listed_.store(true);
    {
      base::MutexLock l(ready_mu_);
      ready_ = true;
      listed_once_ = true;
      // Pairs with the acquire load in WaitFirstList, which lets writes skip `ready_mu_` after the
      // first list.
      listed_once_seen_.store(true, std::memory_order_release);
      // A new list wipes the memory that a reader gave up on an unfilled cache, so reads at
      // version "0" try the cache again.
      gave_up_unready_->store(false);
      ready_cv_.NotifyAll();
    }
    // Called with the lock released, since FireReadyWaiters takes `ready_mu_` itself.
    FireReadyWaiters();
  });
  // Watchers of the last cycle may have missed events: their consumers
  // watch again from what they have seen.
  TerminateAllWatchers();
}

// Ends a reflector cycle. Readiness falls only if this cycle had listed; one that failed before
// its list did not raise it. `listed_once_` stays set, so writes go on during a relist while cache
// reads wait.
void Cacher::EndCaching(const Error& err) {
  if (err) base::LogError("unexpected ListAndWatch error: {}", err.Text());
  watch_cache_->SetOnReplace(nullptr);
  if (listed_.load()) {
    base::MutexLock l(ready_mu_);
    ready_ = false;
  }
}

// Called by the watch cache for its events. Put may wait for room in the queue, so a slow
// dispatcher holds back the cache's feed and loses nothing; closing the queue frees such a waiter.
void Cacher::ProcessEvent(const EventPtr& event) {
  if (incoming_hwm_.Update(static_cast<int64_t>(incoming_.size()))) {
    UNICORV_V(1)("cacher ({}): {} objects queued in incoming channel.", type_name_, incoming_.size());
  }
  incoming_.Put(event);  // false once stopped: the event is not needed then
}

// Handles up to 64 queued events. True means the budget ran out and more may wait; false means the
// queue was empty or has ended. With 100 events queued, the first turn handles 64 and returns
// true, the second handles 36 and returns false.
bool Cacher::DispatchTurn() {
  // A budget per turn, so a busy resource leaves the delivery threads to
  // the others now and then.
  for (int n = 0; n < 64; ++n) {
    bool ended = false;
    std::optional<EventPtr> ev = incoming_.TryNext(&ended);
    if (!ev) {
      // The queue ends once it is closed and emptied. This is the signal OnStop waits for before
      // it terminates the watchers.
      if (ended) {
        base::MutexLock l(dispatch_mu_);
        dispatched_all_ = true;
        dispatch_cv_.NotifyAll();
      }
      return false;
    }
    DispatchEvent(*ev);
  }
  return true;
}

// Offers one event to the watchers it may concern, under the index lock. Those whose Add returns
// false leave the index here and are terminated after the lock is released, because their forget
// callback takes the same mutex.
void Cacher::DispatchEvent(const EventPtr& event) {
  const TriggerValues tv = ComputeTriggerValues(config_.TriggerPublisherFunc, *event);
  std::vector<std::shared_ptr<CacheWatcher>> cut;
  {
    base::MutexLock l(indexes_->mu);
    // Walks one bucket and erases refused watchers as it goes, so the callers must check
    // afterwards whether the bucket became empty.
    auto offer = [&](WatcherMap& m) {
      for (auto it = m.begin(); it != m.end();) {
        if (DeliveryGroup* g = it->second.group.get()) {
          // Its group hands it the event, once for all its members.
          if (g->pushed_rv != event->ResourceVersion) {
            // The first member met pushes the event; the others in the bucket see the same version
            // and pass on.
            g->pushed_rv = event->ResourceVersion;
            g->Push(event);
          }
          ++it;
        } else if (it->second.w->Add(event, budget_)) {
          ++it;
        } else {
          // The watcher is moved out before its entry is erased. Its later Forget finds no entry
          // and does nothing.
          cut.push_back(std::move(it->second.w));
          it = m.erase(it);
        }
      }
    };
    // The event's key and every key above it, up to "".
    std::string_view k = event->Key;
    // For "pods/ns/a" the lookups are "pods/ns/a", "pods/ns", "pods" and "". A watcher of
    // "pods/ns" is thus not offered "pods/nsx/a", and the cost follows the key's depth, not the
    // number of watched keys.
    while (true) {
      if (auto it = indexes_->by_key.find(std::string(k)); it != indexes_->by_key.end()) {
        offer(it->second);
        if (it->second.empty()) indexes_->by_key.erase(it);
      }
      // Checked after the lookup, so watchers registered under the empty key get their turn too.
      if (k.empty()) break;
      const size_t slash = k.rfind('/');
      k = slash == std::string_view::npos ? std::string_view() : k.substr(0, slash);
    }
    if (tv.supported) {
      // Only the watchers of the event's values (now and before).
      for (const std::string& v : tv.values) {
        auto it = indexes_->by_value.find(v);
        if (it == indexes_->by_value.end()) continue;
        offer(it->second);
        if (it->second.empty()) indexes_->by_value.erase(it);
      }
    } else {
      // Without a trigger value nothing tells which buckets the event belongs to, so all are
      // offered it and each watcher's own filter decides.
      for (auto it = indexes_->by_value.begin(); it != indexes_->by_value.end();) {
        offer(it->second);
        it = it->second.empty() ? indexes_->by_value.erase(it) : std::next(it);
      }
    }
  }
  for (auto& w : cut) {
    base::LogWarning("Forcing watcher close due to unresponsiveness: {}", type_name_);
    w->Terminate();
  }
}

// Empties both indexes and the groups under the lock, then terminates the watchers outside it.
// Forget callbacks that come out of this find nothing left to remove and cannot block on a lock
// held here.
void Cacher::TerminateAllWatchers() {
  std::vector<std::shared_ptr<CacheWatcher>> all;
  {
    base::MutexLock l(indexes_->mu);
    if (indexes_->CountLocked() > 0) base::LogWarning("Terminating all watchers from cacher {}", type_name_);
    for (auto& [k, m] : indexes_->by_key) {
      for (auto& [id, e] : m) all.push_back(std::move(e.w));
    }
    indexes_->by_key.clear();
    for (auto& [v, m] : indexes_->by_value) {
      for (auto& [id, e] : m) all.push_back(std::move(e.w));
    }
    indexes_->by_value.clear();
    // Groups are cleared as well as dropped from the map, since someone else may still hold a
    // reference to one.
    for (auto& [key, g] : indexes_->groups) g->Clear();
    indexes_->groups.clear();
  }
  for (auto& w : all) w->Terminate();
}

size_t Cacher::WatcherCount() const {
  base::MutexLock l(indexes_->mu);
  return indexes_->CountLocked();
}

// Blocks until the cache is filled, the request ends or the Cacher stops. If both the request and
// the Cacher ended, the caller gets the request's own error.
Error Cacher::WaitReady(const Context& ctx) {
  MergedStop stop(ctx.Done(), StopToken());
  base::MutexLock l(ready_mu_);
  if (ready_cv_.Wait(l, stop.token(), [&]() REQUIRES(ready_mu_) { return ready_; })) return {};
  if (!ctx.Err().ok()) return ctx.Err();
  return base::Status(kErrCacherStopped);
}

// Holds back writes until the cache was filled once. Unlike WaitReady it does not block again
// while the reflector lists anew.
Error Cacher::WaitFirstList(const Context& ctx) {
  // Listed once stays listed: every write after the start goes on at once.
  if (listed_once_seen_.load(std::memory_order_acquire)) return {};
  MergedStop stop(ctx.Done(), StopToken());
  base::MutexLock l(ready_mu_);
  if (ready_cv_.Wait(l, stop.token(), [&]() REQUIRES(ready_mu_) { return listed_once_; })) return {};
  if (!ctx.Err().ok()) return ctx.Err();
  return base::Status(kErrCacherStopped);
}

// Records the version of a successful write, per key for Suggestion and as an overall maximum for
// reads at "0". The error is passed through unchanged, and a write whose object has no readable
// version stays successful but unrecorded.
Error Cacher::NoteWritten(const std::string& key, Error err, const ObjectPtr& out) {
  if (err || !out) return err;
  auto rv = ObjectVersion(*out);
  if (!rv.ok()) return err;
  {
    base::MutexLock l(written_mu_);
    uint64_t& mine = written_keys_[key];
    // Two writes of one key may report back out of order; with 12 noted before 11, the entry stays
    // at 12.
    mine = std::max(mine, *rv);
    // Entries at or below the cache's version have served their purpose, as the cache now holds
    // those writes. The next pruning waits for twice the survivors, at least 64: 100 left gives
    // 200, 10 left gives 64. This keeps the full scans rare.
    if (written_keys_.size() >= written_prune_at_) {
      const uint64_t cached = watch_cache_->ResourceVersion();
      std::erase_if(written_keys_, [cached](const auto& kv) { return kv.second <= cached; });
      written_prune_at_ = std::max<size_t>(64, 2 * written_keys_.size());
    }
  }
  // Raised after the key's entry is stored, so a Suggestion that sees this version also finds the
  // entry, unless the cache has caught up with it. A failed exchange reloads `seen`, and the loop
  // ends when another writer has stored a higher version.
  uint64_t seen = written_rv_.load();
  while (*rv > seen && !written_rv_.compare_exchange_weak(seen, *rv)) {
  }
  return err;
}

// Tells whether an earlier read already waited in vain, so the next ones go to the storage without
// waiting again. While unfilled, the flag counts until the next list; once filled, the cache is
// given up on until it reaches the version that was waited for.
bool Cacher::GaveUpOnCache() {
  {
    base::MutexLock l(ready_mu_);
    if (!ready_) return gave_up_unready_->load();
  }
  return watch_cache_->ResourceVersion() < gave_up_rv_->load();
}

namespace {
// Raises the mark to `want` but does not lower it, whatever order the timed-out readers arrive in.
void NoteGaveUp(std::atomic<uint64_t>& gave_up, uint64_t want) {
  uint64_t seen = gave_up.load();
  while (want > seen && !gave_up.compare_exchange_weak(seen, want)) {
  }
}
}  // namespace

// Decides a read at version "0": false if the cache holds the writes answered so far, true if the
// storage must serve it, an error if the request or the Cacher ended. This way a client does not
// read a state older than its own last write.
base::Result<bool> Cacher::CacheBehind(const Context& ctx) {
  if (GaveUpOnCache()) return true;
  // One deadline covers both waits below, for the fill and for the version, so a read loses about
  // kBehindWait in total.
  const auto deadline = std::chrono::steady_clock::now() + kBehindWait;
  MergedStop stop(ctx.Done(), StopToken());
  // Tells a stop from a timeout. A timeout alone is remembered as giving up; one cancelled request
  // must not send the others to the storage.
  auto ended = [&]() -> base::Status {
    if (!ctx.Err().ok()) return ctx.Err();
    if (StopRequested()) return base::Status(kErrCacherStopped);
    return base::OkStatus();
  };
  {
    base::MutexLock l(ready_mu_);
    if (!ready_cv_.WaitUntil(l, stop.token(), deadline, [&]() REQUIRES(ready_mu_) { return ready_; })) {
      if (base::Status st = ended(); !st.ok()) return st;
      gave_up_unready_->store(true);
      return true;  // not filled yet
    }
  }
  const uint64_t want = written_rv_.load();
  if (watch_cache_->ResourceVersion() >= want) return false;
  // At least 1 ms is left even when waiting for the fill used up the time.
  const auto left = std::max<base::clock::Duration>(deadline - std::chrono::steady_clock::now(),
                                                    std::chrono::milliseconds(1));
  if (watch_cache_->WaitFreshFor(want, left, stop.token())) return false;
  if (base::Status st = ended(); !st.ok()) return st;
  NoteGaveUp(*gave_up_rv_, want);
  return true;
}

// A callback waiting for the cache to fill. The timer and FireReadyWaiters may race for it, and
// the atomic exchange lets the first one run `then`.
struct Cacher::ReadyWaiter {
  std::atomic<bool> fired{false};
  std::function<void(bool)> then;
  void Fire(bool ready) {
    if (!fired.exchange(true)) then(ready);
  }
};

// Registers `then` and returns true, or returns false without running it when the cache is ready
// or the Cacher is stopping; the caller then goes on itself. The callback gets true from
// FireReadyWaiters and false from its timer.
bool Cacher::WhenReady(base::clock::Duration timeout, std::function<void(bool ready)> then) {
  auto w = std::make_shared<ReadyWaiter>();
  w->then = std::move(then);
  decltype(ready_waiters_) gone;  // let go outside the lock
  {
    base::MutexLock l(ready_mu_);
    if (ready_ || StopRequested()) return false;
    // Those whose time ran out meanwhile leave the list.
    std::erase_if(ready_waiters_, [&](auto& f) {
      if (!f.first->fired.load()) return false;
      gone.push_back(std::move(f));
      return true;
    });
    // The timer holds the waiter weakly, so one already fired and dropped from the list is not
    // kept alive until its timeout.
    auto timer = clock_->AfterFunc(timeout, [weak = std::weak_ptr<ReadyWaiter>(w)] {
      if (auto f = weak.lock()) f->Fire(false);
    });
    ready_waiters_.emplace_back(w, std::move(timer));
  }
  return true;
}

// Swaps the list out and fires with the lock released, since the callbacks run reads' follow-ups
// that may need `ready_mu_`. Waiters that timed out before ignore this call.
void Cacher::FireReadyWaiters() {
  decltype(ready_waiters_) all;
  {
    base::MutexLock l(ready_mu_);
    all.swap(ready_waiters_);
  }
  for (auto& w : all) w.first->Fire(true);
}

// The version half of CacheBehind without a blocked thread. False means the cache need not be
// waited for and `then` was not called. On a timeout the give-up mark is set before `then` runs,
// so the read that follows goes to the storage.
bool Cacher::WhenCaughtUp(base::clock::SteadyTime deadline, std::function<void()> then) {
  const uint64_t want = written_rv_.load();
  if (watch_cache_->ResourceVersion() >= want) return false;
  const auto left = std::max<base::clock::Duration>(deadline - clock_->SteadyNow(), std::chrono::milliseconds(1));
  return watch_cache_->WhenFresh(want, left, [gave_up = gave_up_rv_, want, then = std::move(then)](bool fresh) {
    if (!fresh) NoteGaveUp(*gave_up, want);
    then();
  });
}

namespace {

// The request's own error once it ended, else the Cacher's stop.
Error WaitError(const Context& ctx, const Error& err) {
  // Other errors, such as a version the cache did not reach in time, pass through as they are.
  if (!base::Is(err.ToStatus(), kErrWaitStopped)) return err;
  if (!ctx.Err().ok()) return ctx.Err();
  return base::Status(kErrCacherStopped);
}

}  // namespace

bool FilterFunction(const std::string& key, const SelectionPredicate& pred, const std::string& obj_key,
                    runtime::Object& obj) {
  return KeyHasPathPrefix(obj_key, key) && SimpleFilter(pred)(obj);
}

// The version is noted before the caller gets its answer, so a read at "0" that follows already
// knows what the cache must have reached. The other writes below keep the same order.
Error Cacher::Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                     uint64_t ttl) {
  if (Error err = WaitFirstList(ctx)) return err;
  return NoteWritten(key, storage_->Create(ctx, key, obj, out, ttl), out);
}

// Waiting for the first list blocks the calling thread, and its failure is reported there through
// `done`, not on `then`. The completion uses `this`, so the Cacher must outlive the storage call.
void Cacher::CreateAsync(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                         uint64_t ttl, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  if (Error err = WaitFirstList(ctx)) return done(err);
  storage_->CreateAsync(ctx, key, obj, out, ttl, std::move(then), [this, key, out, done = std::move(done)](Error err) {
    done(NoteWritten(key, std::move(err), out));
  });
}

Error Cacher::Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
                     const Preconditions* preconditions) {
  if (Error err = WaitFirstList(ctx)) return err;
  return NoteWritten(key, storage_->Delete(ctx, key, out, preconditions), out);
}

void Cacher::DeleteAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                         std::optional<Preconditions> preconditions, std::shared_ptr<base::Executor> then,
                         std::function<void(Error)> done) {
  if (Error err = WaitFirstList(ctx)) return done(err);
  storage_->DeleteAsync(ctx, key, out, std::move(preconditions), std::move(then),
                        [this, key, out, done = std::move(done)](Error err) { done(NoteWritten(key, std::move(err), out)); });
}

// A read with a version runs to its end in this call, including its waits, and `done` is called
// before it returns. WhenFresh lets a caller do that waiting beforehand without a thread.
void Cacher::GetAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                      const ObjectPtr& out, bool ignore_not_found, std::shared_ptr<base::Executor> then,
                      std::function<void(Error)> done) {
  if (!resource_version.empty()) return done(Get(ctx, key, resource_version, out, ignore_not_found));
  if (Error err = WaitFirstList(ctx)) return done(err);
  storage_->GetAsync(ctx, key, resource_version, out, ignore_not_found, std::move(then), std::move(done));
}

// Fills `out` from the storage for an empty version. For "0" the cache serves unless it is behind,
// and for a version such as "120" the read waits until the cache is at 120 or later.
Error Cacher::Get(const Context& ctx, const std::string& key, const std::string& resource_version,
                  const ObjectPtr& out, bool ignore_not_found) {
  if (resource_version.empty()) {
    if (Error err = WaitFirstList(ctx)) return err;
    return storage_->Get(ctx, key, resource_version, out, ignore_not_found);
  }
  auto version = ParseListResourceVersion(resource_version);
  if (!version.ok()) return version.status();
  if (!out) return base::InvalidArgument("cacher: Get needs an output object");
  if (*version == 0) {
    auto behind = CacheBehind(ctx);
    if (!behind.ok()) return behind.status();
    // Asks for the latest state with an empty version, which satisfies a read that accepts any.
    if (*behind) return storage_->Get(ctx, key, "", out, ignore_not_found);
  }
  if (Error err = WaitReady(ctx)) return err;
  MergedStop stop(ctx.Done(), StopToken());
  auto [res, err] = watch_cache_->WaitUntilFreshAndGet(*version, key, stop.token());
  if (err) return WaitError(ctx, err);
  if (res.Item) {
    *out = *res.Item->Object;
    return {};
  }
  // For an absent key `out` is reset to an empty object of its type, so nothing from the caller's
  // earlier use stays in it, whether or not an error follows.
  if (out->type()) *out = runtime::Object::New(out->type());
  if (ignore_not_found) return {};
  return NewKeyNotFoundError(key, static_cast<int64_t>(res.ResourceVersion));
}

// Reads the latest object but spares its transfer when the cache holds the same revision. With the
// key cached at 12 and stored at 12, `shared` gets the cache's object; stored at 15, the result
// comes through `out` instead.
Error Cacher::GetShared(const Context& ctx, const std::string& key, const std::function<ObjectPtr()>& make,
                        ObjectPtr* out, SharedObject* shared) {
  *shared = {};
  if (Error err = WaitFirstList(ctx)) return err;
  auto* known = dynamic_cast<KnownRevisionGetter*>(storage_.get());
  if (known == nullptr) {
    *out = make();
    return storage_->Get(ctx, key, "", *out, false);
  }
  SharedObject cached = watch_cache_->Find(key);
  // Stays 0 when the key is not cached or its object has no readable version.
  uint64_t version = 0;
  if (cached.Object) {
    auto v = ObjectVersion(*cached.Object);
    if (v.ok()) version = *v;
  }
  bool same = false;
  if (Error err = known->GetUnlessRevision(ctx, key, version, make, out, &same)) return err;
  if (same) *shared = std::move(cached);
  return {};
}

// Appends the matching items to the list as copies. Pointers are gathered first, so an item of the
// wrong type fails the call before the list is changed, and the list grows once to its final size.
Error Cacher::AppendFiltered(const std::string& key, const SelectionPredicate& pred,
                             const std::vector<StoredObject>& items, runtime::Object& list, bool resize) {
  auto ref = meta::GetItemsPtr(list);
  if (!ref.ok()) return ref.status();
  const reflect::TypeInfo* lt = ref->type;
  if (lt->kind != reflect::Kind::kList || lt->elem == nullptr) {
    return base::InvalidArgument("need a pointer to slice, got " + lt->name);
  }
  std::vector<const runtime::Object*> keep;
  // A list that no selector can shorten takes every item: reserve for all.
  keep.reserve(resize && pred.Label.Empty() && pred.Field.Empty() ? items.size() : 0);
  const FilterFunc filter = SimpleFilter(pred);
  const bool everything = pred.Empty();
  for (const StoredObject& item : items) {
    if (!KeyHasPathPrefix(item.Key, key)) continue;
    if (!everything && !filter(const_cast<runtime::Object&>(*item.Object))) continue;
    if (item.Object->type() != lt->elem) {
      return base::InvalidArgument(fmt::format("cacher: cached {} does not fit a list of {}", item.Object->TypeName(),
                                               lt->elem->name));
    }
    keep.push_back(item.Object.get());
  }
  // Items already in the list stay in front: with 2 there and 3 kept, it grows to 5 and the copies
  // go to places 2 to 4.
  const size_t base = lt->list.size(ref->record);
  lt->list.resize(ref->record, base + keep.size());
  for (size_t i = 0; i < keep.size(); ++i) lt->elem->copy(keep[i]->record(), lt->list.at(ref->record, base + i));
  return {};
}

namespace {

// A list's steps, logged on every way out when the list took 500 ms or more.
class ListTrace {
 public:
  ListTrace(const std::string& type_name, base::clock::Clock* clock) : t_("cacher " + type_name + ": List", clock) {}
  ~ListTrace() { t_.LogIfLong(std::chrono::milliseconds(500)); }
  ListTrace(const ListTrace&) = delete;
  ListTrace& operator=(const ListTrace&) = delete;
  util::trace::Trace& operator*() { return t_; }
  util::trace::Trace* operator->() { return &t_; }

 private:
  util::trace::Trace t_;
};

// Gives 0 when the object has no usable items list; used for the trace and its size check, where
// an error would be of no use.
size_t ItemCount(runtime::Object& list) {
  auto ref = meta::GetItemsPtr(list);
  if (!ref.ok() || ref->type->kind != reflect::Kind::kList) return 0;
  return ref->type->list.size(ref->record);
}

}  // namespace

// Writes the version the result was read at into the list, where a client takes it to start a
// watch. Without a versioner the list stays unstamped.
Error Cacher::StampList(runtime::Object& list, uint64_t rv) {
  if (versioner_ == nullptr) return {};
  return versioner_->UpdateList(list, rv);
}

// Lists the object at one exact key, so from the cache the result adds one item or none. An absent
// key is no error: the list is stamped with the cache's version all the same.
Error Cacher::GetToList(const Context& ctx, const std::string& key, const std::string& resource_version,
                        const SelectionPredicate& pred, const ObjectPtr& list) {
  if (resource_version.empty()) {
    if (Error err = WaitFirstList(ctx)) return err;
    return storage_->GetToList(ctx, key, resource_version, pred, list);
  }
  auto version = ParseListResourceVersion(resource_version);
  if (!version.ok()) return version.status();
  if (!list) return base::InvalidArgument("cacher: GetToList needs an output list");
  ListTrace trace(type_name_, clock_);
  if (*version == 0) {
    auto behind = CacheBehind(ctx);
    if (!behind.ok()) return behind.status();
    if (*behind) return storage_->GetToList(ctx, key, "", pred, list);
  }
  if (Error err = WaitReady(ctx)) return err;
  trace->Step("Ready");
  MergedStop stop(ctx.Done(), StopToken());
  auto [res, err] = watch_cache_->WaitUntilFreshAndGet(*version, key, stop.token());
  if (err) return WaitError(ctx, err);
  trace->Step("Got from cache");
  std::vector<StoredObject> items;
  if (res.Item) items.push_back(*res.Item);
  if (Error e = AppendFiltered(key, pred, items, *list, false)) return e;
  return StampList(*list, res.ResourceVersion);
}

void Cacher::GetToListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                            const SelectionPredicate& pred, const ObjectPtr& list,
                            std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  if (!resource_version.empty()) return done(GetToList(ctx, key, resource_version, pred, list));
  if (Error err = WaitFirstList(ctx)) return done(err);
  storage_->GetToListAsync(ctx, key, resource_version, pred, list, std::move(then), std::move(done));
}

Error Cacher::List(const Context& ctx, const std::string& key, const std::string& resource_version,
                   const SelectionPredicate& pred, const ObjectPtr& list) {
  return ListFrom(ctx, key, resource_version, pred, list, nullptr);
}

void Cacher::ListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                       const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                       std::function<void(Error)> done) {
  if (!resource_version.empty()) return done(List(ctx, key, resource_version, pred, list));
  if (Error err = WaitFirstList(ctx)) return done(err);
  storage_->ListAsync(ctx, key, resource_version, pred, list, std::move(then), std::move(done));
}

// `shared` is reset first because the result may come back either way: with Shared true the items
// are in it, with Shared false they were written into `list`.
Error Cacher::ListShared(const Context& ctx, const std::string& key, const std::string& resource_version,
                         const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared) {
  shared->Items.clear();
  shared->Shared = false;
  return ListFrom(ctx, key, resource_version, pred, list, shared);
}

// Lists the latest state while taking unchanged objects from the cache. If the store has a at 5, b
// at 9 and c at 7 and the cache holds a at 5, b at 8 and c at 7, b alone is read, at the list's
// own revision, and the result is still a, b, c.
Error Cacher::ListStoredShared(const Context& ctx, StoredLister& stored, const std::string& key,
                               const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared) {
  auto ref = meta::GetItemsPtr(*list);
  if (!ref.ok()) return ref.status();
  const reflect::TypeInfo* elem = ref->type->elem;
  if (ref->type->kind != reflect::Kind::kList || elem == nullptr || elem->kind != reflect::Kind::kRecord) {
    // Items that are not records cannot be shared as objects, so the storage fills `list` and
    // Shared stays false.
    return storage_->List(ctx, key, "", pred, list);
  }
  std::vector<StoredItem> items;
  uint64_t revision = 0;
  // The store's key index alone gives the names and mod revisions at the
  // read point; only what the cache does not hold at those revisions is
  // then read, at that very revision.
  bool indexed = false;
  StoredNames names;
  if (Error err = stored.ListStoredIndex(ctx, key, &names, &revision, &indexed)) return err;
  if (!indexed) {
    if (Error err = stored.ListStored(ctx, key, &items, &revision)) return err;
  }
  // A held object is selected on the attributes the cache computed when it
  // stored it (the registry's attribute function, as for lists from
  // memory); a decoded one as the storage's List selects it.
  const bool everything = pred.Empty();
  const FilterFunc filter = SimpleFilter(pred);
  WatchCache::Selection select;
  // A held object of another type is read from the store.
  select.type = elem;
  if (pred.Label.Empty() && pred.Field.Empty()) {
    // No selector (a namespace's list): only the uninitialized flag, kept
    // in each entry.
    select.initialized_only = !pred.IncludeUninitialized;
  } else {
    select.keep = [&pred, &filter](const runtime::Object& obj, const Attrs* attrs) {
      if (attrs) return pred.MatchesObjectAttributes(attrs->Labels, attrs->Fields, attrs->Uninitialized);
      return filter(const_cast<runtime::Object&>(obj));
    };
  }
  // True when the cache held the item at the revision asked for, even if the selection then
  // dropped it; in that case Object is empty and the store need not be read.
  auto used = [](const WatchCache::Held& h) { return h.AtRevision; };
  std::vector<WatchCache::Held> held =
      indexed ? watch_cache_->HeldAt(key, names, select) : watch_cache_->HeldAt(key, items, select);
  if (indexed) {
    // Read only the items the cache lacks, in list order.
    for (size_t i = 0; i < held.size(); ++i) {
      if (!used(held[i])) items.push_back({std::string(names.Name(i)), {}, static_cast<uint64_t>(names.Revisions[i])});
    }
    // The pointers are taken after `items` has its final size, as further growth would move the
    // elements they point to.
    std::vector<StoredItem*> want;
    want.reserve(items.size());
    for (StoredItem& item : items) want.push_back(&item);
    if (Error err = stored.ReadStoredAt(ctx, key, revision, want)) {
      // The revision is gone (compacted meanwhile): the list is read whole,
      // at a read point of its own.
      if (Error again = stored.ListStored(ctx, key, &items, &revision)) return again;
      // The second read may show other items, so the cache is asked again. With `indexed` off,
      // `items` and `held` run in step once more.
      held = watch_cache_->HeldAt(key, items, select);
      indexed = false;
    }
  }
  // Indexed, `items` holds only the list's items the cache lacks, in order.
  size_t next = 0;
  shared->Items.reserve(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    if (used(held[i])) {
      if (held[i].Object.Object) shared->Items.push_back(std::move(held[i].Object));
      continue;
    }
    // `next` moves on for each item the cache lacked, before any check can skip it; otherwise
    // later names would be paired with the wrong data.
    const StoredItem& item = indexed ? items[next++] : items[i];
    if (item.Left) continue;
    auto obj = std::make_shared<runtime::Object>(runtime::Object::New(elem));
    if (Error err = stored.DecodeStored(item, obj)) {
      // A failed decode leaves no partial result behind.
      shared->Items.clear();
      return err;
    }
    if (!everything && !filter(*obj)) continue;
    shared->Items.push_back({std::move(obj), nullptr});
  }
  shared->Shared = true;
  // The list itself carries just the revision; its items are in `shared`.
  return storage_->Versioner().UpdateList(*list, revision);
}

// Common path of List and ListShared. A null `shared` copies items into `list`; otherwise pointers
// to the cache's objects are handed out, which callers must not change.
Error Cacher::ListFrom(const Context& ctx, const std::string& key, const std::string& resource_version,
                       const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared) {
  if (resource_version.empty()) {
    if (Error err = WaitFirstList(ctx)) return err;
    // Null when the storage does not offer the stored form; the plain List then fills `list`.
    auto* stored = shared ? dynamic_cast<StoredLister*>(storage_.get()) : nullptr;
    if (stored && list) return ListStoredShared(ctx, *stored, key, pred, list, shared);
    return storage_->List(ctx, key, resource_version, pred, list);
  }
  auto version = ParseListResourceVersion(resource_version);
  if (!version.ok()) return version.status();
  if (!list) return base::InvalidArgument("cacher: List needs an output list");
  ListTrace trace(type_name_, clock_);
  if (*version == 0) {
    auto behind = CacheBehind(ctx);
    if (!behind.ok()) return behind.status();
    // Shared stays false here, telling ListShared's caller to look in `list`.
    if (*behind) return storage_->List(ctx, key, "", pred, list);
  }
  if (Error err = WaitReady(ctx)) return err;
  trace->Step("Ready");
  MergedStop stop(ctx.Done(), StopToken());
  uint64_t rv = 0;
  if (shared == nullptr) {
    auto [res, err] = watch_cache_->WaitUntilFreshAndList(*version, stop.token());
    if (err) return WaitError(ctx, err);
    trace->Step(fmt::format("Listed {} items from cache", res.Items.size()));
    // No selector can drop an item: the list takes room for all at once.
    if (pred.Label.Empty() && pred.Field.Empty() && res.Items.size() > ItemCount(*list)) {
      trace->Step("Resized result");
    }
    if (Error e = AppendFiltered(key, pred, res.Items, *list, true)) return e;
    trace->Step(fmt::format("Filtered {} items", ItemCount(*list)));
    rv = res.ResourceVersion;
  } else {
    // Only the key's run of the cache, no key copied, and the selection on
    // the attributes the cache computed when it stored each object: without
    // a selector (a namespace's list) only the uninitialized flag each
    // entry keeps, with no call per item.
    auto items = meta::GetItemsPtr(*list);
    const reflect::TypeInfo* lt = items.ok() ? items->type : nullptr;
    // Judged before the cache is read but reported after it, so a wait that failed or was
    // cancelled is what the caller hears of first.
    const bool fits = lt != nullptr && lt->kind == reflect::Kind::kList && lt->elem != nullptr;
    WatchCache::Selection select;
    // Each taken entry's type is checked on what the entry keeps.
    if (fits) select.type = lt->elem;
    if (pred.Label.Empty() && pred.Field.Empty()) {
      select.initialized_only = !pred.IncludeUninitialized;
    } else {
      select.keep = [&pred, filter = SimpleFilter(pred)](const runtime::Object& obj, const Attrs* attrs) {
        // Entries stored without attributes are run through the full filter instead.
        if (attrs) return pred.MatchesObjectAttributes(attrs->Labels, attrs->Fields, attrs->Uninitialized);
        return filter(const_cast<runtime::Object&>(obj));
      };
    }
    auto [res, err] = watch_cache_->WaitUntilFreshAndListShared(*version, key, select, stop.token());
    if (err) return WaitError(ctx, err);
    if (!items.ok()) return items.status();
    if (!fits) return base::InvalidArgument("need a pointer to slice, got " + lt->name);
    // An entry whose type differs from the list's element type fails the whole list, as in
    // AppendFiltered.
    if (res.Misfit.Object) {
      return base::InvalidArgument(fmt::format("cacher: cached {} does not fit a list of {}", res.Misfit.Object->TypeName(),
                                               lt->elem->name));
    }
    rv = res.ResourceVersion;
    // Selected as the cache walked the key's run: no count of all it holds.
    trace->Step(fmt::format("Filtered {} items", res.Items.size()));
    shared->Items = std::move(res.Items);
    shared->Shared = true;
  }
  return StampList(*list, rv);
}

// Gives the storage a starting object for an update, or null when there is none fit to offer. With
// the cache at 100 and the latest answered write at 105, a key last written at 103 gives null,
// while one last written at 98 still gets its cached copy.
ObjectPtr Cacher::Suggestion(const std::string& key) {
  // The cached copy is offered only while the cache holds every write of
  // the key this server has answered: an older copy may lack the caller's
  // own last write, and a patch checked against it would take that write for
  // someone else's. Writes of other keys the cache has not seen yet do not
  // make this key's copy older.
  const uint64_t answered = written_rv_.load();
  if (const uint64_t cached = watch_cache_->ResourceVersion(); cached < answered) {
    base::MutexLock l(written_mu_);
    if (auto it = written_keys_.find(key); it != written_keys_.end() && it->second > cached) return nullptr;
  }
  auto cached = watch_cache_->GetByKey(key);
  if (!cached.ok()) {
    base::LogError("GetByKey returned error: {}", cached.status().message());
    return nullptr;
  }
  if (!cached->second) return nullptr;
  // The storage may change its suggestion in place; the cache's copy is
  // shared and must not change.
  return std::make_shared<runtime::Object>(*cached->first.object());
}

// The caller's own suggestion, the unnamed last parameter, is ignored in favour of the cache's
// copy.
Error Cacher::GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out,
                               bool ignore_not_found, const Preconditions* preconditions,
                               const UpdateFunc& try_update, const ObjectPtr&) {
  if (Error err = WaitFirstList(ctx)) return err;
  return NoteWritten(
      key, storage_->GuaranteedUpdate(ctx, key, out, ignore_not_found, preconditions, try_update, Suggestion(key)), out);
}

void Cacher::GuaranteedUpdateAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                   bool ignore_not_found, std::optional<Preconditions> preconditions,
                                   UpdateFunc try_update, const ObjectPtr&, std::shared_ptr<base::Executor> then,
                                   std::function<void(Error)> done) {
  if (Error err = WaitFirstList(ctx)) return done(err);
  // The suggestion is fixed when the call is made; a change arriving later is for the storage's
  // update to find out.
  storage_->GuaranteedUpdateAsync(ctx, key, out, ignore_not_found, std::move(preconditions), std::move(try_update),
                                  Suggestion(key), std::move(then),
                                  [this, key, out, done = std::move(done)](Error err) { done(NoteWritten(key, std::move(err), out)); });
}

// Starts a watch in three steps: work out the index bucket, take the events since the asked
// version from the cache, and register a watcher that begins with them. It waits for a filled
// cache first.
std::pair<WatchPtr, Error> Cacher::Watch(const Context& ctx, const std::string& key,
                                         const std::string& resource_version, const SelectionPredicate& pred) {
  auto parsed = ParseWatchResourceVersion(resource_version);
  if (parsed.second) return {nullptr, parsed.second};
  const uint64_t version = parsed.first;
  if (Error err = WaitReady(ctx)) return {nullptr, err};

  const std::vector<MatchValue> index = pred.MatcherIndex();
  const bool supported = !index.empty();
  // Only the first index value is used. A plain key loses its trailing slashes, "pods/ns/"
  // becoming "pods/ns", because the dispatcher cuts event keys at the slash and looks up the bare
  // part.
  std::string value = supported ? index.front().Value : key;
  while (!supported && !value.empty() && value.back() == '/') value.pop_back();
  // Where events have trigger values but this watch names none, it sees the events of every value,
  // so it gets a queue of 1000 rather than 10.
  const size_t capacity = config_.TriggerPublisherFunc && !supported ? 1000 : 10;

  std::pair<WatchPtr, Error> result;
  WatchFilterFunc filter = WatchFilterFunction(key, pred);
  std::optional<PlainFilter> plain = PlainFilterOf(key, pred);
  // A watcher that fell behind takes what it missed from the ring.
  CacheWatcher::SinceFunc since = [cache = std::weak_ptr<WatchCache>(watch_cache_), key](
                                      uint64_t from, const WatchFilterFunc& filter)
      -> std::pair<std::vector<EventPtr>, Error> {
    // The answer if the cache is already gone: the callback holds it weakly, so a lingering
    // watcher does not keep it in memory.
    std::pair<std::vector<EventPtr>, Error> out{{}, base::Status(kErrCacherStopped)};
    if (auto c = cache.lock()) {
      c->WithEventsSince(from, key, filter, [&](std::vector<EventPtr> events, uint64_t, const Error& err) {
        out = {std::move(events), err};
      });
    }
    return out;
  };
  watch_cache_->WithEventsSince(version, key, filter, [&](std::vector<EventPtr> events, uint64_t cache_version,
                                                          const Error& err) {
    if (err) {
      // A failure to go back to that version is delivered as an event on the watch, with no error
      // returned beside it.
      result = {NewErrWatcher(err), {}};
      return;
    }
    // Held until the watcher is in the index, so a Forget or Join from another thread waits and
    // finds the entry, and the dispatcher does not meet a half-registered watcher.
    base::MutexLock l(indexes_->mu);
    const int64_t id = indexes_->next_id++;
    // Everything up to the cache's version is in the initial events; an
    // event dispatched later but recorded before must not come twice.
    const uint64_t floor = std::max(version, cache_version);
    // With a watch from 50 and the cache at 60, the initial events cover 51 to 60 and the floor is
    // 60, so event 58 still waiting in the queue is passed over by Add.
    auto w = CacheWatcher::New(
        capacity, floor, std::move(events), std::move(filter),
        [idx = indexes_, id, value, supported] { idx->Forget(id, value, supported); }, type_name_, clock_,
        std::move(since), std::move(plain), /*pool=*/nullptr,
        [idx = std::weak_ptr(indexes_), id, value, supported](const std::shared_ptr<CacheWatcher>& w,
                                                               const void* loop) {
          // Does nothing once the indexes are gone.
          if (auto i = idx.lock()) i->Join(id, value, supported, w, loop);
        });
    if (supported) {
      // New watchers start without a group and get events from the dispatcher until Join puts them
      // into one.
      indexes_->by_value[value].emplace(id, Indexed{w, nullptr});
    } else {
      indexes_->by_key[value].emplace(id, Indexed{w, nullptr});
    }
    result = {std::make_shared<WatchHandle>(std::move(w)), {}};
  });
  return result;
}

std::pair<WatchPtr, Error> Cacher::WatchList(const Context& ctx, const std::string& key,
                                             const std::string& resource_version, const SelectionPredicate& pred) {
  return Watch(ctx, key, resource_version, pred);
}

// Waits for the cache on behalf of a read without holding a thread. False means the read can go on
// now and `then` will not be called; true means `then` is called once the wait is over. An
// unreadable version also gives false, as the read itself reports it.
bool Cacher::WhenFresh(const std::string& resource_version, std::function<void(Error)> then) {
  if (resource_version.empty()) return false;
  auto version = ParseListResourceVersion(resource_version);
  if (!version.ok() || StopRequested()) return false;
  if (*version == 0) {
    // As CacheBehind, waiting on no thread; the read then goes on to the
    // cache, or to the storage once it was given up on.
    {
      base::MutexLock l(ready_mu_);
      if (ready_ && watch_cache_->ResourceVersion() >= written_rv_.load()) return false;  // the usual case
    }
    // The read will go to the storage at once, so there is nothing to wait for.
    if (GaveUpOnCache()) return false;
  }
  // Shared because several callbacks below hold it, of which one gets to run it.
  auto shared_then = std::make_shared<std::function<void(Error)>>(std::move(then));
  if (*version == 0) {
    // Both waits, for the fill and for the version, run against this one deadline, as in
    // CacheBehind.
    const auto deadline = clock_->SteadyNow() + kBehindWait;
    auto caught_up = [this, deadline, shared_then] {
      // False from WhenCaughtUp means no further wait, so `then` has to be run here.
      if (!WhenCaughtUp(deadline, [shared_then] { (*shared_then)({}); })) (*shared_then)({});
    };
    if (WhenReady(kBehindWait, [this, caught_up, shared_then, gave_up = gave_up_unready_](bool ready) {
          if (!ready) gave_up->store(true);  // from the timer: no lock here
          // After a timeout the read goes on all the same: the flag just set makes CacheBehind
          // choose the storage.
          if (!ready || StopRequested()) return (*shared_then)({});
          caught_up();
        })) {
      return true;
    }
    // Reached when the cache was already filled, leaving the version to wait for.
    return WhenCaughtUp(deadline, [shared_then] { (*shared_then)({}); });
  }
  // A read at a version: the cache filled, then at the version.
  auto fresh = [cache = std::weak_ptr<WatchCache>(watch_cache_), want = *version, shared_then] {
    // `fresh` returns true when the cache will call back later, and false when it is at the
    // version already or gone; the caller must then run `then` or go on itself.
    auto c = cache.lock();
    if (!c) return false;
    return c->WhenFresh(want, kFreshnessTimeout, [cache, want, shared_then](bool fresh) {
      auto c = cache.lock();
      if (fresh || !c) return (*shared_then)({});
      (*shared_then)(WatchCache::TooLargeVersion(want, c->ResourceVersion()));
    });
  };
  // Past kReadyWait the read goes on and ends with its request.
  if (WhenReady(kReadyWait, [this, fresh, shared_then](bool ready) {
        if (!ready || StopRequested() || !fresh()) (*shared_then)({});
      })) {
    return true;
  }
  return fresh();
}

// The version the reflector last synced to, once the cache is filled; 0 if it has none to tell.
base::Result<uint64_t> Cacher::LastSyncResourceVersion(const Context& ctx) {
  if (Error err = WaitReady(ctx)) return err.ToStatus();
  std::string rv = reflector_->LastSyncResourceVersion();
  if (rv.empty()) return uint64_t{0};
  return ParseResourceVersionNumber(rv);
}

}  // namespace unicorv::server::storage::cacher
