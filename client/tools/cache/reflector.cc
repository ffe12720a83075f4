#include "client/tools/cache/reflector.h"

#include <fmt/format.h>

#include <deque>
#include <random>

#include "base/clock/task_thread.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "client/tools/cache/delivery.h"
#include "client/tools/cache/shared_objects.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/net/http.h"
#include "machinery/util/rand/rand.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

namespace meta = ::unicorv::machinery::api::meta;
using machinery::util::runtime::HandleError;

namespace {

// A list or watch call waits on its server, whose answer may need a thread
// of the pool this runs on (a cache's list waiting for that cache's own
// reflector): the thread waits in a Blocking meanwhile.
template <typename F>
auto Waiting(F&& call) {
  base::WorkerPool::Blocking waiting;
  return call();
}

constexpr std::chrono::seconds kMinWatchTimeout(300);

bool IsKind(const Error& err, const base::ErrorKind& kind) { return base::Is(err.ToStatus(), kind); }

// "500ms", "1m30s": spans as people write them.
std::string Text(std::chrono::nanoseconds d) { return metav1::Duration{d.count()}.String(); }

// Runs the resyncs of every reflector of the process on one thread: the
// clock's timer thread only hands them over, and an idle reflector holds no
// thread of its own for its resync period.
base::clock::TaskThread& ResyncWorker() {
  static auto* w = new base::clock::TaskThread();  // lives as long as the process
  return *w;
}

}  // namespace

std::string ReflectorName(const base::SourceLocation& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0) return "????";
  // Project-relative: from the last top-level folder of the tree.
  for (std::string_view root : {"/client/", "/pkg/", "/cmd/", "/server/", "/plugin/", "/machinery/"}) {
    if (size_t at = file.rfind(root); at != std::string_view::npos) {
      file = file.substr(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}", file, where.line());
}

struct Reflector::RunState {
  base::Mutex mu;
  machinery::watch::Interface* watch = nullptr;  // the open watch, if any
  base::Status resync_err;                       // the one slot

  // Wakes the watch handler: it sees the stream end and then the cause.
  void Interrupt() {
    base::MutexLock l(mu);
    if (watch != nullptr) watch->Stop();
  }
};

std::unique_ptr<Reflector> Reflector::New(std::shared_ptr<ListerWatcher> lw,
                                          const machinery::reflect::TypeInfo* expected_type,
                                          std::shared_ptr<Store> store, base::clock::Duration resync_period,
                                          base::SourceLocation where) {
  return std::make_unique<Reflector>(std::move(lw), expected_type, std::move(store), resync_period, where);
}

Reflector::Reflector(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* expected_type,
                     std::shared_ptr<Store> store, base::clock::Duration resync_period, base::SourceLocation where)
    : name_(ReflectorName(where)),
      expected_type_(expected_type),
      store_(std::move(store)),
      lw_(std::move(lw)),
      resync_period_(resync_period),
      clock_(&base::clock::RealClock::Get()) {}

std::string Reflector::TypeName() const { return expected_type_ ? expected_type_->name : "<nil>"; }

base::Status Reflector::Run() { return RunUntil(std::stop_token()); }

// A run loop without a thread of its own: the list and each watch call run
// on the waiting pool, the watch's events go to the store in turns on the
// delivery pool as its queue reports them, and the pauses (between runs,
// before a refused watch is retried) are clock timers. One step at a time:
// `phase_` says which is under way or due.
class Reflector::Loop : public std::enable_shared_from_this<Reflector::Loop> {
 public:
  Loop(Reflector* r, std::stop_token outer) : r_(r), outer_(std::move(outer)) {}
  // No stop callback runs once they are gone.
  ~Loop() {
    stop_cbs_.clear();
    turns_.Close();
  }

  void Start() {
    stop_cbs_.emplace_back(std::make_unique<StopCallback>(outer_, [this] { OnStop(); }));
    stop_cbs_.emplace_back(std::make_unique<StopCallback>(own_.get_token(), [this] { OnStop(); }));
    base::MutexLock l(mu_);
    if (phase_ == Phase::kDone) return;
    SubmitLocked(Phase::kListing, [this] { List(); });
  }
  void RequestStop() { own_.request_stop(); }
  void Wait() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return phase_ == Phase::kDone; });
  }

 private:
  enum class Phase { kListing, kWatchCall, kWatching, kPause, kDone };
  using StopCallback = std::stop_callback<std::function<void()>>;

  bool Stopping() const { return outer_.stop_requested() || own_.stop_requested(); }

  // Both stop signals come here: an open watch is stopped (its end comes
  // as a turn), a pause ends the loop at once.
  void OnStop() {
    run_.Interrupt();
    base::MutexLock l(mu_);
    if (phase_ == Phase::kPause) {
      if (pause_) pause_->Stop();
      FinishLocked();
    }
  }

  void FinishLocked() REQUIRES(mu_) {
    phase_ = Phase::kDone;
    cv_.NotifyAll();
  }

  // Runs `step` on the waiting pool as `phase`; the loop ends when no
  // thread takes it.
  void SubmitLocked(Phase phase, std::function<void()> step) REQUIRES(mu_) {
    phase_ = phase;
    if (WaitingPool().TrySubmit([self = shared_from_this(), step = std::move(step)] { step(); })) return;
    base::LogError("{}: no thread to run the reflector's next step on; its run loop ends", r_->name_);
    FinishLocked();
  }

  // After `d`, `step` on the waiting pool as `phase`, unless stopped first.
  // The timer's function runs under the clock's lock, so it only hands
  // over; the step takes the loop's lock on the pool.
  void PauseLocked(base::clock::Duration d, Phase phase, std::function<void()> step) REQUIRES(mu_) {
    if (Stopping()) return FinishLocked();
    phase_ = Phase::kPause;
    std::weak_ptr<Loop> weak = weak_from_this();
    auto resume = [weak, phase, step = std::move(step)] {
      auto self = weak.lock();
      if (!self) return;
      {
        base::MutexLock l(self->mu_);
        if (self->phase_ != Phase::kPause) return;
        self->phase_ = phase;
      }
      step();
    };
    pause_ = r_->clock_->AfterFunc(d, [weak, resume = std::move(resume)] {
      if (weak.expired()) return;
      // Refused: the loop stays paused until its stop.
      if (!WaitingPool().TrySubmit(resume)) base::LogError("no thread to resume a reflector's run loop on");
    });
  }

  void List() {
    if (Stopping()) return Finish();
    if (r_->on_run_start_) r_->on_run_start_();
    std::string rv;
    if (Error err = r_->ListOnce(&rv)) return EndRun(err);
    rv_ = std::move(rv);
    resync_ = std::make_shared<ResyncTimer>();
    resync_->reflector = r_;
    resync_->run = &run_;
    if (r_->resync_period_ > base::clock::Duration::zero()) {
      base::MutexLock l(resync_->mu);
      r_->ArmResync(resync_);
    }
    CallWatch();
  }

  void CallWatch() {
    if (Stopping()) return EndRun({});
    metav1::ListOptions wo;
    wo.ResourceVersion = rv_;
    wo.TimeoutSeconds = kMinWatchTimeout.count() + machinery::util::rand::Intn(kMinWatchTimeout.count());
    auto [w, werr] = Waiting([&] { return r_->lw_->Watch(wo); });
    if (werr) {
      if (!r_->WatchFailed(werr)) return EndRun({});
      base::MutexLock l(mu_);
      PauseLocked(std::chrono::seconds(1), Phase::kWatchCall, [this] { CallWatch(); });
      return;
    }
    w_ = std::move(w);
    bool resync_failed = false;
    {
      base::MutexLock l(run_.mu);
      run_.watch = w_.get();
      // A resync that failed before the watch was ours to stop ends it now.
      resync_failed = !run_.resync_err.ok();
    }
    if (Stopping() || resync_failed) w_->Stop();
    start_ = r_->clock_->SteadyNow();
    count_ = 0;
    {
      base::MutexLock l(mu_);
      phase_ = Phase::kWatching;
    }
    w_->ResultChan().SetOnReady([this] { turns_.Wake(); });
  }

  // Takes what the watch queued, up to a budget so that a busy watch leaves
  // the delivery threads to the others now and then.
  bool Turn() {
    if (w_ == nullptr) return false;
    for (int n = 0; n < kTurnBudget; ++n) {
      if (Error e = Interrupted()) return EndWatch(e);
      bool ended = false;
      std::optional<machinery::watch::Event> ev = w_->ResultChan().TryNext(&ended);
      if (!ev) {
        if (!ended) return false;  // the next event wakes a turn
        if (Error e = Interrupted()) return EndWatch(e);
        return EndWatch(r_->WatchClosed(start_, count_));
      }
      if (Error e = Interrupted()) return EndWatch(e);
      bool stored = false;
      if (Error e = r_->HandleEvent(*ev, &stored)) return EndWatch(e);
      if (stored) ++count_;
    }
    return true;
  }

  Error Interrupted() {
    if (Stopping()) return base::Status(kErrStopRequested);
    base::MutexLock l(run_.mu);
    if (!run_.resync_err.ok()) return run_.resync_err;
    return {};
  }

  // The watch is over: the next watch follows from the newest version seen
  // when it closed normally, else the run ends.
  bool EndWatch(const Error& err) {
    w_->ResultChan().SetOnReady(nullptr);
    w_->Stop();
    {
      base::MutexLock l(run_.mu);
      run_.watch = nullptr;
    }
    w_.reset();
    rv_ = r_->LastSyncResourceVersion();
    if (!err && !Stopping()) {
      base::MutexLock l(mu_);
      SubmitLocked(Phase::kWatchCall, [this] { CallWatch(); });
      return false;
    }
    if (err && !IsKind(err, kErrStopRequested)) {
      base::LogWarning("{}: watch of {} ended with: {}", r_->name_, r_->TypeName(), err.Text());
    }
    EndRun({});
    return false;
  }

  // The run is over (`err` when its list failed): its resync stops, and
  // the next run lists again one period later.
  void EndRun(const Error& err) {
    if (resync_) {
      base::MutexLock l(resync_->mu);
      resync_->live = false;
      if (resync_->timer) resync_->timer->Stop();
      resync_->timer.reset();
    }
    resync_.reset();
    {
      base::MutexLock l(run_.mu);
      run_.resync_err = base::OkStatus();
    }
    if (r_->on_run_end_) {
      r_->on_run_end_(err);
    } else if (err) {
      HandleError(err.ToStatus());
    }
    base::MutexLock l(mu_);
    PauseLocked(r_->period_, Phase::kListing, [this] { List(); });
  }

  void Finish() {
    base::MutexLock l(mu_);
    FinishLocked();
  }

  static constexpr int kTurnBudget = 64;

  Reflector* const r_;
  const std::stop_token outer_;
  std::stop_source own_;
  std::vector<std::unique_ptr<StopCallback>> stop_cbs_;

  // The run's state, used by one step at a time.
  RunState run_;
  std::shared_ptr<ResyncTimer> resync_;
  std::string rv_;
  std::shared_ptr<machinery::watch::Interface> w_;
  base::clock::SteadyTime start_;
  int count_ = 0;
  client::tools::cache::SerialTurns turns_{[this] { return Turn(); }};

  base::Mutex mu_;
  base::CondVar cv_;  // phase_ became kDone
  Phase phase_ GUARDED_BY(mu_) = Phase::kListing;
  std::unique_ptr<base::clock::Timer> pause_ GUARDED_BY(mu_);
};

base::Status Reflector::RunUntil(std::stop_token stop) {
  if (stop.stop_requested()) return base::Status(kErrAlreadyStopped);
  if (started_.exchange(true)) return base::FailedPrecondition("reflector already started");
  UNICORV_V(3)("Starting reflector {} ({}) from {}", TypeName(), Text(resync_period_), name_);
  loop_ = std::make_shared<Loop>(this, std::move(stop));
  loop_->Start();
  return base::OkStatus();
}

Reflector::~Reflector() {
  if (loop_) {
    loop_->RequestStop();
    loop_->Wait();
  }
}

void Reflector::Join() {
  if (loop_) loop_->Wait();
}

Error Reflector::ListOnce(std::string* rv) {
  UNICORV_V(3)("Listing and watching {} from {}", TypeName(), name_);
  // The listed objects go into the store; the list and its copies are let
  // go before the watch, which may run for a long time.
  metav1::ListOptions options;
  options.ResourceVersion = "0";
  auto [list, err] = Waiting([&] { return lw_->List(options); });
  if (err) return base::Status(err.ToStatus().code(), fmt::format("{}: Failed to list {}: {}", name_, TypeName(), err.Text()));
  if (list == nullptr) return base::Internal(fmt::format("{}: Failed to list {}: no list returned", name_, TypeName()));
  auto lv = meta::ListAccessor(*list);
  if (!lv.ok()) {
    return base::InvalidArgument(fmt::format("{}: Unable to understand list result {}: {}", name_, list->TypeName(),
                                             lv.status().message()));
  }
  *rv = lv->ResourceVersion();
  auto items = meta::ExtractList(*list);
  if (!items.ok()) {
    return base::InvalidArgument(fmt::format("{}: Unable to understand list result {} ({})", name_, list->TypeName(),
                                             items.status().message()));
  }
  list.reset();  // the items are copies
  std::vector<Item> found;
  found.reserve(items->size());
  // Another informer of the process may hold these already.
  for (auto& o : *items) found.emplace_back(SharedObjects::Process().Share(ObjectRef(std::move(o))));
  if (auto s = store_->Replace(found, *rv); !s.ok()) {
    return base::Status(s.code(), fmt::format("{}: Unable to sync list result: {}", name_, s.message()));
  }
  SetLastSyncResourceVersion(*rv);
  return {};
}

bool Reflector::WatchFailed(const Error& werr) {
  if (!IsKind(werr, machinery::util::net::kErrEOF)) {
    HandleError(base::Status(werr.ToStatus().code(), fmt::format("{}: Failed to watch {}: {}", name_, TypeName(), werr.Text())));
  }
  // A refused connection is retried at the same version without a list.
  return IsKind(werr, kErrConnectionRefused);
}

Error Reflector::ListAndWatch(std::stop_token stop) {
  std::string rv;
  if (Error err = ListOnce(&rv)) return err;

  RunState run;
  std::stop_callback on_stop(stop, [&] { run.Interrupt(); });
  auto resync = std::make_shared<ResyncTimer>();
  resync->reflector = this;
  resync->run = &run;
  if (resync_period_ > base::clock::Duration::zero()) {
    base::MutexLock l(resync->mu);
    ArmResync(resync);
  }
  struct EndRun {
    ResyncTimer& resync;
    // Waits for a resync in progress; none starts afterwards.
    ~EndRun() {
      base::MutexLock l(resync.mu);
      resync.live = false;
      if (resync.timer) resync.timer->Stop();
      resync.timer.reset();
    }
  } end_run{*resync};

  while (!stop.stop_requested()) {
    metav1::ListOptions wo;
    wo.ResourceVersion = rv;
    wo.TimeoutSeconds = kMinWatchTimeout.count() + machinery::util::rand::Intn(kMinWatchTimeout.count());
    auto [w, werr] = Waiting([&] { return lw_->Watch(wo); });
    if (werr) {
      // The retry's wait ends at once when the stop signal is given.
      if (WatchFailed(werr) && clock_->Sleep(std::chrono::seconds(1), stop)) continue;
      return {};
    }
    bool resync_failed = false;
    {
      base::MutexLock l(run.mu);
      run.watch = w.get();
      // A resync that failed before the watch was ours to stop ends it now.
      resync_failed = !run.resync_err.ok();
    }
    if (stop.stop_requested() || resync_failed) w->Stop();
    Error herr = WatchHandler(*w, run, stop);
    {
      base::MutexLock l(run.mu);
      run.watch = nullptr;
    }
    rv = LastSyncResourceVersion();
    if (!herr) continue;
    if (!IsKind(herr, kErrStopRequested)) base::LogWarning("{}: watch of {} ended with: {}", name_, TypeName(), herr.Text());
    return {};
  }
  return {};
}

Error Reflector::HandleEvent(const machinery::watch::Event& ev, bool* stored) {
  if (ev.type == machinery::watch::kError) {
    if (ev.object == nullptr) return base::Internal(name_ + ": watch error event without an object");
    return machinery::api::errors::FromObject(*ev.object);
  }
  if (ev.object == nullptr) {
    HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} without object", name_, ev.type)));
    return {};
  }
  if (expected_type_ != nullptr && ev.object->type() != expected_type_) {
    HandleError(base::InvalidArgument(fmt::format("{}: expected type {}, but watch event object had type {}", name_,
                                                  TypeName(), ev.object->TypeName())));
    return {};
  }
  auto m = meta::Accessor(*ev.object);
  if (!m.ok()) {
    HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} {}", name_, ev.type,
                                                  ev.object->TypeName())));
    return {};
  }
  std::string new_rv = (*m)->ResourceVersion;
  Item item{SharedObjects::Process().Share(ObjectRef(ev.object))};
  base::Status s;
  std::string_view verb;
  if (ev.type == machinery::watch::kAdded) {
    s = store_->Add(item);
    verb = "add watch event object ({}) to store";
  } else if (ev.type == machinery::watch::kModified) {
    s = store_->Update(item);
    verb = "update watch event object ({}) to store";
  } else if (ev.type == machinery::watch::kDeleted) {
    s = store_->Delete(item);
    verb = "delete watch event object ({}) from store";
  } else {
    HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} {}", name_, ev.type,
                                                  ev.object->TypeName())));
  }
  if (!s.ok()) {
    HandleError(base::Status(s.code(), fmt::format("{}: unable to {}: {}", name_,
                                                   fmt::format(fmt::runtime(verb), item.Describe()), s.message())));
  }
  SetLastSyncResourceVersion(new_rv);
  *stored = true;
  return {};
}

Error Reflector::WatchClosed(base::clock::SteadyTime start, int count) {
  if (clock_->Since(start) < std::chrono::seconds(1) && count == 0) {
    UNICORV_V(4)("{}: Unexpected watch close - watch lasted less than a second and no items received", name_);
    return base::Status(kErrVeryShortWatch);
  }
  UNICORV_V(4)("{}: Watch close - {} total {} items received", name_, TypeName(), count);
  return {};
}

Error Reflector::WatchHandler(machinery::watch::Interface& w, RunState& run, std::stop_token stop) {
  struct StopWatch {
    machinery::watch::Interface& w;
    ~StopWatch() { w.Stop(); }
  } stop_watch{w};
  auto start = clock_->SteadyNow();
  int count = 0;
  auto interrupted = [&]() -> Error {
    if (stop.stop_requested()) return base::Status(kErrStopRequested);
    base::MutexLock l(run.mu);
    if (!run.resync_err.ok()) return run.resync_err;
    return {};
  };
  while (true) {
    if (Error e = interrupted()) return e;
    std::optional<machinery::watch::Event> ev = w.ResultChan().Take();
    if (!ev) break;
    if (Error e = interrupted()) return e;
    bool stored = false;
    if (Error e = HandleEvent(*ev, &stored)) return e;
    if (stored) ++count;
  }
  if (Error e = interrupted()) return e;
  return WatchClosed(start, count);
}

void Reflector::ArmResync(const std::shared_ptr<ResyncTimer>& resync) {
  std::weak_ptr<ResyncTimer> weak = resync;
  resync->timer = clock_->AfterFunc(resync_period_, [weak] {
    auto r = weak.lock();
    if (r) ResyncWorker().Post([r] { ResyncDue(r); });
  });
}

void Reflector::ResyncDue(const std::shared_ptr<ResyncTimer>& resync) {
  base::MutexLock l(resync->mu);
  if (!resync->live) return;  // the run, and perhaps the reflector, are gone
  Reflector& self = *resync->reflector;
  if (!self.should_resync_ || self.should_resync_()) {
    UNICORV_V(4)("{}: forcing resync", self.name_);
    if (auto s = self.store_->Resync(); !s.ok()) {
      {
        base::MutexLock rl(resync->run->mu);
        resync->run->resync_err = s;
      }
      resync->run->Interrupt();
      return;
    }
  }
  self.ArmResync(resync);
}

std::string Reflector::LastSyncResourceVersion() const {
  base::ReaderLock l(rv_mu_);
  return last_sync_resource_version_;
}

void Reflector::SetLastSyncResourceVersion(std::string rv) {
  base::WriterLock l(rv_mu_);
  last_sync_resource_version_ = std::move(rv);
}

}  // namespace unicorv::client::tools::cache
