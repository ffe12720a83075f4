#include "machinery/watch/mux.h"

#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::machinery::watch {

struct Broadcaster::Core {
  base::Mutex mu;  // held for the delivery of one event
  std::map<int64_t, std::shared_ptr<Watcher>> watchers GUARDED_BY(mu);
  int64_t next_watcher GUARDED_BY(mu) = 0;
};

class Broadcaster::Watcher : public Interface {
 public:
  Watcher(std::shared_ptr<Core> core, int64_t id, size_t capacity)
      : result_(capacity), id_(id), core_(std::move(core)) {}

  Queue<Event>& ResultChan() override { return result_; }

  void Stop() override {
    std::call_once(stop_, [this] {
      stopped_.store(true);
      // Wakes a delivery that waits for room in our queue.
      result_.Abandon();
      StopWatching();
    });
  }

  bool stopped() const { return stopped_.load(); }

  Queue<Event> result_;

 private:
  // Leaves the broadcaster at once (after a delivery under way), not in turn
  // with the events; a watcher the broadcaster's end closed is gone already.
  void StopWatching() {
    base::MutexLock lock(core_->mu);
    auto it = core_->watchers.find(id_);
    if (it != core_->watchers.end()) {
      core_->watchers.erase(it);
      result_.Close();
    }
  }

  const int64_t id_;
  std::shared_ptr<Core> core_;
  std::atomic<bool> stopped_{false};
  std::once_flag stop_;
};

Broadcaster::Broadcaster(int queue_length, FullChannelBehavior behavior)
    : core_(std::make_shared<Core>()), queue_length_(std::max(queue_length, 0)), behavior_(behavior) {
  if (base::Status st = Start(); !st.ok()) base::LogFatal("broadcaster: start: {}", st.message());
}

Broadcaster::~Broadcaster() { StopAndJoin(); }

base::Status Broadcaster::OnStart() {
  loop_ = std::thread([this] { Loop(); });
  return base::OkStatus();
}

// The gate has drained: nothing more is queued, the loop delivers the rest.
base::Status Broadcaster::OnStop() {
  incoming_.Close();
  if (loop_.joinable()) loop_.join();
  return base::OkStatus();
}

void Broadcaster::Loop() {
  while (auto item = incoming_.Take()) {
    if (auto* fn = std::get_if<std::function<void()>>(&*item)) {
      (*fn)();
    } else {
      Distribute(std::get<Event>(*item));
    }
  }
  CloseAll();
}

void Broadcaster::CloseAll() {
  base::MutexLock lock(core_->mu);
  for (auto& [id, w] : core_->watchers) w->result_.Close();
  core_->watchers.clear();
}

void Broadcaster::Distribute(const Event& e) {
  base::MutexLock lock(core_->mu);
  for (auto& [id, w] : core_->watchers) {
    if (behavior_ == FullChannelBehavior::kWaitWhenFull) {
      w->result_.Put(e);  // gives up when the watcher stops
    } else if (!w->result_.TryPut(e) && !w->stopped()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool Broadcaster::BlockQueue(std::function<void()> fn) {
  auto done = std::make_shared<base::Notification>();
  bool queued = incoming_.Put(std::function<void()>([fn = std::move(fn), done] {
    fn();
    done->Notify();
  }));
  if (!queued) return false;
  done->Wait();
  return true;
}

std::shared_ptr<Interface> Broadcaster::Watch() { return Register({}, static_cast<size_t>(queue_length_)); }

// Room for every queued event and one more, even with none queued.
std::shared_ptr<Interface> Broadcaster::WatchWithPrefix(std::vector<Event> queued) {
  size_t capacity = std::max(static_cast<size_t>(queue_length_), queued.size() + 1);
  return Register(std::move(queued), capacity);
}

std::shared_ptr<Interface> Broadcaster::Register(std::vector<Event> queued, size_t capacity) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return NewEmptyWatch();  // stopping: a watch that has ended
  std::shared_ptr<Watcher> w;
  bool ran = BlockQueue([&] {
    base::MutexLock lock(core_->mu);
    int64_t id = core_->next_watcher++;
    w = std::make_shared<Watcher>(core_, id, capacity);
    core_->watchers[id] = w;
    for (auto& e : queued) w->result_.TryPut(std::move(e));
  });
  if (!ran) return NewEmptyWatch();
  return w;
}

void Broadcaster::Action(EventType type, std::shared_ptr<runtime::Object> object) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return;
  incoming_.Put(Event{std::move(type), std::move(object)});
}

}  // namespace unicorv::machinery::watch
