#include "base/mutex.h"
#include "client/tools/cache/shared_informer.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "client/tools/cache/delivery.h"
#include "client/tools/cache/upsert.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

using machinery::util::runtime::HandleCrash;
using Duration = base::clock::Duration;

namespace {

constexpr Duration kMinimumResyncPeriod = std::chrono::seconds(1);
enum Kind { kAdd, kUpdate, kDelete };

struct Notification {
  Kind kind;
  Item old_obj;
  Item new_obj;
};

// "30s", "1m0s": as people write periods.
std::string DurationText(Duration d) {
  return machinery::apis::meta::v1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}.String();
}

Duration DetermineResyncPeriod(Duration desired, Duration check) {
  if (desired == Duration::zero()) return desired;
  if (check == Duration::zero()) {
    base::LogWarning("The specified resyncPeriod {} is invalid because this shared informer doesn't support resyncing",
                     DurationText(desired));
    return Duration::zero();
  }
  if (desired < check) {
    base::LogWarning("The specified resyncPeriod {} is being increased to the minimum resyncCheckPeriod {}",
                     DurationText(desired), DurationText(check));
    return check;
  }
  return desired;
}

// The same object, or one at the same resource version: nothing changed.
bool SameVersion(const Item& a, const Item& b) {
  if (a == b) return true;
  const runtime::Object* x = a.object();
  const runtime::Object* y = b.object();
  if (x == nullptr || y == nullptr) return false;
  auto mx = machinery::api::meta::Accessor(const_cast<runtime::Object&>(*x));
  auto my = machinery::api::meta::Accessor(const_cast<runtime::Object&>(*y));
  return mx.ok() && my.ok() && (*mx)->ResourceVersion == (*my)->ResourceVersion;
}

}  // namespace

// One handler's buffer, delivered in order on the shared delivery threads
// (a listener with work takes one thread at a time; a handler that blocks
// holds that one and no one else's turn). The buffer is unbounded: adding
// never waits for the handler.
class SharedIndexInformer::Listener {
 public:
  // Notifications handed over in one turn before the other listeners' turns.
  static constexpr int kTurn = 64;

  Listener(std::shared_ptr<ResourceEventHandler> h, Duration requested, Duration effective,
           base::clock::SteadyTime now)
      : handler_(std::move(h)),
        funcs_(dynamic_cast<const ResourceEventHandlerFuncs*>(handler_.get())),
        requested_(requested),
        resync_period_(effective),
        next_resync_(now + effective) {}
  ~Listener() { Stop(); }

  void Add(Notification n) {
    // A notification the handler has no function for would only take a
    // turn (and often a thread's wake-up) to be dropped: a quota's handler
    // of deletions alone is handed every add and update of its kind.
    if (!Takes(n.kind)) return;
    bool wake;
    {
      base::MutexLock l(mu_);
      if (stopped_) return;
      pending_.push_back(std::move(n));
      wake = started_;
    }
    if (wake) turns_.Wake();
  }

  void Start(std::stop_token stop) {
    {
      base::MutexLock l(mu_);
      if (started_ || stopped_) return;
      started_ = true;
    }
    // Runs at once when the stop has come already.
    on_stop_.emplace(std::move(stop), [this] { Drop(); });
    turns_.Wake();
  }

  // Ends delivery and waits for a handler call under way (unless called from
  // the handler itself). What is still buffered is dropped.
  void Stop() {
    on_stop_.reset();
    Drop();
    turns_.Close();
  }

  Duration requested() const { return requested_; }
  void SetResyncPeriod(Duration d) {
    base::MutexLock l(resync_mu_);
    resync_period_ = d;
  }
  // Whether it is due; if so the next resync is one period from now.
  bool TakeResync(base::clock::SteadyTime now) {
    base::MutexLock l(resync_mu_);
    if (resync_period_ == Duration::zero() || now < next_resync_) return false;
    next_resync_ = now + resync_period_;
    return true;
  }

 private:
  void Drop() {
    base::MutexLock l(mu_);
    stopped_ = true;
    pending_.clear();
  }

  // One turn: up to kTurn notifications, in order; true when more wait.
  bool Turn() {
    for (int i = 0; i < kTurn; ++i) {
      Notification n;
      {
        base::MutexLock l(mu_);
        if (stopped_ || pending_.empty()) return false;
        n = std::move(pending_.front());
        pending_.pop_front();
      }
      HandleCrash([&] { Deliver(n); });
    }
    base::MutexLock l(mu_);
    return !stopped_ && !pending_.empty();
  }

  // Whether the handler could do anything with a notification of `kind`:
  // asked as each comes, as its call would (a function set later counts).
  bool Takes(Kind kind) const {
    if (funcs_ == nullptr) return true;
    switch (kind) {
      case kAdd:
        return static_cast<bool>(funcs_->AddFunc);
      case kUpdate:
        return static_cast<bool>(funcs_->UpdateFunc);
      case kDelete:
        return static_cast<bool>(funcs_->DeleteFunc);
    }
    return true;
  }

  void Deliver(const Notification& n) {
    switch (n.kind) {
      case kAdd:
        handler_->OnAdd(n.new_obj);
        break;
      case kUpdate:
        handler_->OnUpdate(n.old_obj, n.new_obj);
        break;
      case kDelete:
        handler_->OnDelete(n.old_obj);
        break;
    }
  }

  const std::shared_ptr<ResourceEventHandler> handler_;
  const ResourceEventHandlerFuncs* const funcs_;  // handler_ when it calls only the functions set
  const Duration requested_;
  base::Mutex mu_;
  std::deque<Notification> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  SerialTurns turns_{[this] { return Turn(); }};
  base::Mutex resync_mu_;
  Duration resync_period_ GUARDED_BY(resync_mu_);
  base::clock::SteadyTime next_resync_ GUARDED_BY(resync_mu_);
};

SharedIndexInformer::SharedIndexInformer(std::shared_ptr<ListerWatcher> lw,
                                         const machinery::reflect::TypeInfo* object_type,
                                         Duration default_resync_period, Indexers indexers,
                                         base::SourceLocation where)
    : lw_(std::move(lw)),
      object_type_(object_type),
      indexer_(NewIndexer(DeletionHandlingMetaNamespaceKeyFunc, std::move(indexers))),
      detector_(DetectorForInformer(object_type ? object_type->name : "<nil>")),
      default_resync_period_(default_resync_period),
      where_(where),
      clock_(&base::clock::RealClock::Get()),
      resync_check_period_(default_resync_period) {}

SharedIndexInformer::~SharedIndexInformer() {
  // The controller first: no delta is processed any more.
  std::unique_ptr<Controller> controller;
  {
    base::MutexLock started(started_mu_);
    controller = std::move(controller_);
  }
  controller.reset();
  end_listeners_.reset();
  listeners_stop_.request_stop();
  base::WriterLock l(listeners_mu_);
  syncing_.clear();
  for (const auto& li : listeners_) li->Stop();  // waits for a handler call under way
  listeners_.clear();
}

void SharedIndexInformer::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) {
  AddEventHandlerWithResyncPeriod(std::move(handler), default_resync_period_);
}

void SharedIndexInformer::AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                                          Duration period) {
  base::MutexLock started(started_mu_);
  if (period > Duration::zero()) {
    if (period < kMinimumResyncPeriod) {
      base::LogWarning("resyncPeriod {} is too small. Changing it to the minimum allowed value of {}", period.count(),
                       kMinimumResyncPeriod.count());
      period = kMinimumResyncPeriod;
    }
    if (period < resync_check_period_) {
      if (started_) {
        base::LogWarning(
            "resyncPeriod {} is smaller than resyncCheckPeriod {} and the informer has already started. Changing it to "
            "{}",
            period.count(), resync_check_period_.count(), resync_check_period_.count());
        period = resync_check_period_;
      } else {
        resync_check_period_ = period;
        ResyncCheckPeriodChanged(period);
      }
    }
  }
  Duration effective = DetermineResyncPeriod(period, resync_check_period_);
  auto listener = std::make_shared<Listener>(std::move(handler), period, effective, clock_->SteadyNow());
  if (!started_) {
    AddListener(listener);
    return;
  }
  base::MutexLock block(block_deltas_);
  AddListener(listener);
  listener->Start(listeners_stop_.get_token());
  for (const auto& obj : indexer_->List()) listener->Add({kAdd, {}, obj});
}

namespace {

class InformerController final : public Controller {
 public:
  explicit InformerController(SharedIndexInformer* informer) : informer_(informer) {}
  bool HasSynced() override { return informer_->HasSynced(); }
  std::string LastSyncResourceVersion() override { return ""; }
  base::Status Run(std::stop_token) override { return base::OkStatus(); }
  base::Status Start(std::stop_token) override { return base::OkStatus(); }
  void Wait() override {}

 private:
  SharedIndexInformer* const informer_;
};

}  // namespace

std::unique_ptr<Controller> SharedIndexInformer::GetController() {
  return std::make_unique<InformerController>(this);
}

base::Status SharedIndexInformer::AddIndexers(const Indexers& indexers) {
  base::MutexLock started(started_mu_);
  if (started_) return base::Status(kErrInformerStarted);
  return indexer_->AddIndexers(indexers);
}

bool SharedIndexInformer::HasSynced() {
  base::MutexLock started(started_mu_);
  return controller_ && controller_->HasSynced();
}

std::string SharedIndexInformer::LastSyncResourceVersion() {
  base::MutexLock started(started_mu_);
  return controller_ ? controller_->LastSyncResourceVersion() : "";
}

Duration SharedIndexInformer::resync_check_period() {
  base::MutexLock started(started_mu_);
  return resync_check_period_;
}

base::Status SharedIndexInformer::Start(std::stop_token stop) {
  if (stop.stop_requested()) return base::Status(kErrAlreadyStopped);
  Controller* controller = nullptr;
  {
    base::MutexLock started(started_mu_);
    if (started_) return base::FailedPrecondition("informer already running");
    ControllerConfig c;
    c.queue = std::make_shared<DeltaFIFO>(MetaNamespaceKeyFunc, indexer_);
    c.lister_watcher = lw_;
    c.object_type = object_type_;
    c.full_resync_period = resync_check_period_;
    c.should_resync = [this] { return ShouldResync(); };
    c.process = [this](const Item& popped) { return HandleDeltas(popped); };
    // A list whose cache write failed is dropped: put back, it would hand
    // its earlier deltas, already delivered, to the handlers again.
    c.retry_on_error = false;
    c.where = where_;
    controller_ = NewController(std::move(c), clock_);
    controller = controller_.get();
    started_ = true;
    base::ReaderLock l(listeners_mu_);
    for (const auto& li : listeners_) li->Start(listeners_stop_.get_token());
  }
  end_listeners_.emplace(stop, [this] { listeners_stop_.request_stop(); });
  detector_->Run(stop);
  // Deltas only go to the cache and the listeners' buffers: they never
  // block, so they are processed on the delivery threads.
  return controller->Start(stop);
}

void SharedIndexInformer::Wait() {
  Controller* controller;
  {
    base::MutexLock started(started_mu_);
    controller = controller_.get();
  }
  if (controller != nullptr) controller->Wait();
  listeners_stop_.request_stop();
  base::ReaderLock l(listeners_mu_);
  for (const auto& li : listeners_) li->Stop();
}

base::Status SharedIndexInformer::Run(std::stop_token stop) {
  UNICORV_RETURN_IF_ERROR(Start(stop));
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  cv.Wait(l, stop, [] { return false; });  // until the stop
  return base::OkStatus();
}

base::Status SharedIndexInformer::HandleDeltas(const Item& popped) {
  base::MutexLock block(block_deltas_);
  for (const Delta& d : *popped.deltas()) {
    if (d.Type == kDeleted) {
      UNICORV_RETURN_IF_ERROR(indexer_->Delete(d.Object));
      Distribute(false, d.Object, {}, kDelete);
      continue;
    }
    bool sync = d.Type == kSync;
    detector_->AddObject(d.Object);
    UNICORV_ASSIGN_OR_RETURN(auto old, Upsert(*indexer_, d.Object));
    // A relist queues its items as syncs too: one that is new to the cache
    // or changed is news for every handler, not only for those due to resync.
    if (sync && !(old.second && SameVersion(old.first, d.Object))) sync = false;
    if (old.second) {
      Distribute(sync, old.first, d.Object, kUpdate);
    } else {
      Distribute(sync, {}, d.Object, kAdd);
    }
  }
  return base::OkStatus();
}

void SharedIndexInformer::Distribute(bool sync, const Item& old_obj, const Item& new_obj, int kind) {
  base::ReaderLock l(listeners_mu_);
  for (const auto& li : sync ? syncing_ : listeners_) li->Add({static_cast<Kind>(kind), old_obj, new_obj});
}

void SharedIndexInformer::AddListener(const std::shared_ptr<Listener>& listener) {
  base::WriterLock l(listeners_mu_);
  listeners_.push_back(listener);
  syncing_.push_back(listener);
}

void SharedIndexInformer::ResyncCheckPeriodChanged(Duration check) {
  base::ReaderLock l(listeners_mu_);
  for (const auto& li : listeners_) li->SetResyncPeriod(DetermineResyncPeriod(li->requested(), check));
}

bool SharedIndexInformer::ShouldResync() {
  base::WriterLock l(listeners_mu_);
  syncing_.clear();
  auto now = clock_->SteadyNow();
  for (const auto& li : listeners_) {
    if (li->TakeResync(now)) syncing_.push_back(li);
  }
  return !syncing_.empty();
}

}  // namespace unicorv::client::tools::cache
