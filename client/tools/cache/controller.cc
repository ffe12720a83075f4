/*
 * Carries objects from a reflector through a queue to a process function, and builds on that an
 * informer that keeps a store current and tells a handler what changed. The reflector fills the
 * queue, which is drained either by a blocking loop on the caller's thread or by bounded turns
 * woken as items arrive. In both modes the stop token closes the queue, and that ends the
 * processing. A controller accepts one reflector in its lifetime, and its lock guards only that
 * pointer.
 */
#include "base/mutex.h"
#include "client/tools/cache/controller.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "client/tools/cache/delivery.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

using machinery::util::runtime::HandleCrash;
using machinery::util::runtime::HandleError;

void FilteringResourceEventHandler::OnAdd(const Item& obj) {
  if (FilterFunc(obj)) Handler->OnAdd(obj);
}

// Asks the filter about both versions, since the pair of answers picks the call: old rejected and
// new accepted gives OnAdd, the reverse gives OnDelete, and two rejections give nothing.
void FilteringResourceEventHandler::OnUpdate(const Item& old_obj, const Item& new_obj) {
  bool now = FilterFunc(new_obj);
  bool before = FilterFunc(old_obj);
  if (now && before) {
    Handler->OnUpdate(old_obj, new_obj);
  } else if (now) {
    Handler->OnAdd(new_obj);
  } else if (before) {
    Handler->OnDelete(old_obj);
  }
}

void FilteringResourceEventHandler::OnDelete(const Item& obj) {
  if (FilterFunc(obj)) Handler->OnDelete(obj);
}

namespace {

class ControllerImpl final : public Controller {
 public:
  ControllerImpl(ControllerConfig c, base::clock::Clock* clock)
      : config_(std::move(c)), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  bool HasSynced() override { return config_.queue->HasSynced(); }

  // Empty until a reflector has been set. The lock allows calls from other threads while the
  // controller is being started.
  std::string LastSyncResourceVersion() override {
    base::ReaderLock l(mu_);
    return reflector_ ? reflector_->LastSyncResourceVersion() : "";
  }

  // The turns use `this` and the queue's hook holds a bare pointer to them, while the queue is
  // shared and may outlive the controller. So the turns are closed first and the hook is cleared
  // before the members go.
  ~ControllerImpl() override {
    Wait();
    if (turns_) config_.queue->SetOnAdd(nullptr);
  }

  void Wait() override {
    if (turns_) turns_->Close();
  }

  base::Status Run(std::stop_token stop) override {
    if (stop.stop_requested()) return base::Status(kErrAlreadyStopped);
    auto queue = config_.queue;
    // Closing the queue is what gets ProcessLoop out of its blocking Pop. The callback holds its
    // own reference to the queue and stays registered until Run returns.
    std::stop_callback close(stop, [queue] { queue->Close(); });
    UNICORV_RETURN_IF_ERROR(StartReflector(stop));
    HandleCrash([&] { ProcessLoop(); });
    return base::OkStatus();
  }

  base::Status Start(std::stop_token stop) override {
    if (stop.stop_requested()) return base::Status(kErrAlreadyStopped);
    auto queue = config_.queue;
    // Kept in a member because Start returns at once, while the callback must stay registered
    // until the stop comes.
    close_.emplace(stop, [queue] { queue->Close(); });
    UNICORV_RETURN_IF_ERROR(StartReflector(stop));
    turns_ = std::make_unique<SerialTurns>([this] { return ProcessTurn(); });
    // The reflector is already running and may have queued items before this hook was set. Setting
    // the hook first and waking once afterwards leaves no gap in which an item would wait
    // unnoticed.
    queue->SetOnAdd([t = turns_.get()] { t->Wake(); });
    turns_->Wake();  // for what was queued before
    return base::OkStatus();
  }

 private:
  // Bounds a turn so that a busy queue gives the shared threads back. With 150 items waiting and
  // none arriving, turns take 64, 64 and 22.
  static constexpr int kTurn = 64;

  base::Status StartReflector(std::stop_token stop) {
    std::shared_ptr<Reflector> r = Reflector::New(config_.lister_watcher, config_.object_type, config_.queue,
                                                  config_.full_resync_period, config_.where);
    r->set_should_resync(config_.should_resync);
    r->set_clock(clock_);
    {
      base::WriterLock l(mu_);
      // The check and the assignment share one hold of the lock, so of two concurrent starts only
      // one gets through; the other's reflector is discarded before it runs.
      if (reflector_) return base::FailedPrecondition("controller already running");
      reflector_ = r;
    }
    return r->RunUntil(stop);
  }

  Processed Process(const Item& item) {
    base::Status s = config_.process(item);
    if (s.ok()) return {};
    if (!config_.retry_on_error) return Processed(s);  // dropped, unreported
    HandleError(s);
    return Requeue(s);
  }

  void ProcessLoop() {
    while (true) {
      auto [item, err] = config_.queue->Pop([&](const Item& item) { return Process(item); });
      // Other errors are passed over, since Process has already decided whether the item is
      // dropped or put back.
      if (base::Is(err, kErrQueueClosed)) return;
    }
  }

  // Up to kTurn items; true when more may wait.
  bool ProcessTurn() {
    // Stays true when the turn uses up its count. After exactly 64 items one more turn is needed
    // to find the queue empty.
    bool more = true;
    HandleCrash([&] {
      for (int i = 0; i < kTurn; ++i) {
        auto [item, err] = config_.queue->TryPop([&](const Item& item) { return Process(item); });
        if (base::Is(err, kErrQueueEmpty) || base::Is(err, kErrQueueClosed)) {
          more = false;
          return;
        }
      }
    });
    return more;
  }

  const ControllerConfig config_;
  base::clock::Clock* const clock_;
  base::SharedMutex mu_;
  std::shared_ptr<Reflector> reflector_ GUARDED_BY(mu_);
  // Started controllers: the queue closes with the stop; the turns process.
  std::optional<std::stop_callback<std::function<void()>>> close_;
  std::unique_ptr<SerialTurns> turns_;
};

}  // namespace

std::unique_ptr<Controller> NewController(ControllerConfig config, base::clock::Clock* clock) {
  return std::make_unique<ControllerImpl>(std::move(config), clock);
}

Informer NewInformer(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* object_type,
                     base::clock::Duration resync_period, std::shared_ptr<ResourceEventHandler> handler,
                     base::clock::Clock* clock, base::SourceLocation where) {
  // The store's key function must cope with tombstones, which reach it through Delete. The queue
  // can take the plain one because its KeyOf reads a tombstone's key itself. The queue also gets
  // the store as its known objects, so a relist can tell which stored objects have disappeared.
  std::shared_ptr<Store> store = NewStore(DeletionHandlingMetaNamespaceKeyFunc);
  auto fifo = std::make_shared<DeltaFIFO>(MetaNamespaceKeyFunc, store);
  ControllerConfig c;
  c.queue = fifo;
  c.lister_watcher = std::move(lw);
  c.object_type = object_type;
  c.full_resync_period = resync_period;
  c.where = where;
  // Applies the deltas oldest first and changes the store before calling the handler, so a handler
  // that reads the store finds the change there. If the store refuses a change, the handler is not
  // told of it and the item's later deltas are not applied.
  c.process = [store, handler](const Item& popped) -> base::Status {
    for (const Delta& d : *popped.deltas()) {
      if (d.Type == kDeleted) {
        UNICORV_RETURN_IF_ERROR(store->Delete(d.Object));
        handler->OnDelete(d.Object);
        continue;
      }
      // The store's content, not the delta's type, chooses between update and add: a sync of a
      // stored object becomes OnUpdate, an update of an unknown one OnAdd. A failed lookup counts
      // as unknown.
      auto old = store->Get(d.Object);
      if (old.ok() && old->second) {
        UNICORV_RETURN_IF_ERROR(store->Update(d.Object));
        handler->OnUpdate(old->first, d.Object);
      } else {
        UNICORV_RETURN_IF_ERROR(store->Add(d.Object));
        handler->OnAdd(d.Object);
      }
    }
    return base::OkStatus();
  };
  return Informer{store, NewController(std::move(c), clock)};
}

bool WaitForCacheSync(std::stop_token stop, const std::vector<std::function<bool()>>& checks) {
  auto all = [&] {
    for (const auto& check : checks) {
      // The first check that fails ends the pass, so the later ones are not called in that round.
      // With no checks the pass succeeds.
      if (!check()) return false;
    }
    return true;
  };
  bool stopped = false;
  while (!stopped) {
    stopped = !base::SleepFor(stop, std::chrono::milliseconds(100));
    // A stop still gets this last pass: caches that synced meanwhile count.
    if (all()) {
      UNICORV_V(4)("caches populated");
      return true;
    }
  }
  UNICORV_V(2)("stop requested");
  return false;
}

bool WaitForNamedCacheSync(const std::string& name, std::stop_token stop,
                           const std::vector<std::function<bool()>>& checks) {
  base::LogInfo("Waiting for caches to sync for {} controller", name);
  if (!WaitForCacheSync(stop, checks)) {
    machinery::util::runtime::HandleError(
        base::Status(base::Code::kCancelled, fmt::format("Unable to sync caches for {} controller", name)));
    return false;
  }
  base::LogInfo("Caches are synced for {} controller", name);
  return true;
}

}  // namespace unicorv::client::tools::cache
