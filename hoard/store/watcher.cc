#include "hoard/store/watcher.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "hoard/store/metrics.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::store {

bool EventQueue::TrySend(EventPtr e) {
  std::function<void()> tell;
  {
    base::MutexLock lock(mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    if (events_.empty()) tell = on_ready_;
    events_.push_back(std::move(e));
  }
  cv_.NotifyAll();
  if (tell) tell();
  return true;
}

void EventQueue::Close() {
  std::function<void()> tell;
  {
    base::MutexLock lock(mu_);
    // Nothing more comes after the close, so the callback goes with it: a
    // reader whose callback holds its own watcher is then not kept alive
    // by the queue.
    if (!closed_) tell = std::move(on_ready_);
    on_ready_ = nullptr;
    closed_ = true;
  }
  cv_.NotifyAll();
  if (tell) tell();
}

void EventQueue::OnReady(std::function<void()> f) {
  base::MutexLock lock(mu_);
  if (closed_) return;  // no wake-up follows a close
  on_ready_ = std::move(f);
}

std::optional<EventPtr> EventQueue::Receive(std::stop_token stop) {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  EventPtr e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<EventPtr> EventQueue::TryReceive() {
  base::MutexLock lock(mu_);
  if (events_.empty()) return std::nullopt;
  EventPtr e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

size_t EventQueue::Size() const {
  base::MutexLock lock(mu_);
  return events_.size();
}

void Watcher::Remove() {
  auto hub = hub_.lock();
  if (!hub) {
    chan_.Close();
    return;
  }
  base::MutexLock lock(hub->mu_);
  chan_.Close();
  if (registered_) hub->RemoveLocked(this);
}

// Runs under the hub's lock, which the analysis cannot name from here.
bool Watcher::Notify(const EventPtr& e, bool exact, bool deleted) NO_THREAD_SAFETY_ANALYSIS {
  if (!(recursive_ || exact || deleted) || e->Index() < since_index_) return false;
  // A delete reaches a watcher at the deleted path twice (once for the
  // removed path, once for the key's prefixes); a stream gets it once.
  if (last_delivered_ != 0 && e->Index() <= last_delivered_) return true;
  if (chan_.TrySend(e)) {
    last_delivered_ = e->Index();
  } else if (auto hub = hub_.lock()) {
    // A reader that cannot keep up is dropped rather than slowing the
    // writer; closing tells it so once it has drained the queue.
    hub->RemoveLocked(this);
    chan_.Close();
  }
  return true;
}

WatcherHub::~WatcherHub() {
  // A stopped store ends every pending watch: each queue closes, so its
  // reader sees the end once it has drained what came before. Its watchers
  // leave the process's gauge with it.
  std::map<std::string, std::list<std::shared_ptr<Watcher>>, std::less<>> left;
  {
    base::MutexLock lock(mu_);
    left.swap(watchers_);
    for (auto& [path, list] : left) {
      for (auto& w : list) {
        w->registered_ = false;
        w->removed_ = true;
        Metrics().watchers.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  for (auto& [path, list] : left) {
    for (auto& w : list) w->chan_.Close();
  }
}

EventHistory::EventHistory(uint64_t capacity) {
  st_.capacity = capacity;
  st_.events.resize(capacity);
}

void EventHistory::AddEvent(EventPtr e) {
  base::WriterLock lock(rwl_);
  uint64_t index = e->Index();
  st_.events[st_.back] = std::move(e);
  st_.back = (st_.back + 1) % st_.capacity;
  if (st_.size == st_.capacity) {
    st_.front = (st_.front + 1) % st_.capacity;
  } else {
    ++st_.size;
  }
  st_.last_index = index;
  st_.start_index = st_.events[st_.front]->Index();
}

error::ErrorOr<EventPtr> EventHistory::Scan(const std::string& key, bool recursive,
                                            uint64_t index) const {
  base::ReaderLock lock(rwl_);
  if (index < st_.start_index) {
    return error::NewError(
        error::EcodeEventIndexCleared,
        fmt::format("the requested history has been cleared [{}/{}]", st_.start_index, index), 0);
  }
  if (index > st_.last_index || st_.size == 0) return EventPtr();
  const std::string prefix = key == "/" ? key : key + "/";
  uint64_t slot = (st_.front + (index - st_.start_index)) % st_.capacity;
  // Walk by count: a full ring has front == back.
  for (uint64_t i = index; i <= st_.last_index; ++i, slot = (slot + 1) % st_.capacity) {
    const EventPtr& e = st_.events[slot];
    if (!e || e->Refresh || !e->Node) continue;
    const std::string& k = e->Node->Key;
    bool ok = k == key || (recursive && k.compare(0, prefix.size(), prefix) == 0);
    // A removed directory takes its whole subtree with it, but only whole
    // path elements: deleting /foo says nothing about /foobar.
    if (!ok && (e->Action == kDelete || e->Action == kExpire) && e->PrevNode && e->PrevNode->Dir) {
      const std::string& dir = e->PrevNode->Key;
      ok = key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 &&
           (dir.back() == '/' || key[dir.size()] == '/');
    }
    if (ok) return e;
  }
  return EventPtr();
}

EventHistory::State EventHistory::Get() const {
  base::ReaderLock lock(rwl_);
  return st_;
}

void EventHistory::Set(State state) {
  base::WriterLock lock(rwl_);
  st_ = std::move(state);
}

bool IsHidden(const std::string& watch_path, const std::string& key_path) {
  if (watch_path.size() > key_path.size()) return false;
  std::string after = CleanPath("/" + key_path.substr(watch_path.size()));
  return after.find("/_") != std::string::npos;
}

error::ErrorOr<std::shared_ptr<Watcher>> WatcherHub::Watch(const std::string& key, bool recursive,
                                                           bool stream, uint64_t since_index,
                                                           uint64_t store_index) {
  Metrics().watch_requests.fetch_add(1, std::memory_order_relaxed);
  auto found = history_.Scan(key, recursive, since_index);
  if (!found.ok()) {
    error::Error err = found.error();
    err.Index = store_index;
    return err;
  }
  auto w = std::make_shared<Watcher>(weak_from_this(), key, recursive, stream, since_index,
                                     store_index);
  base::MutexLock lock(mu_);
  if (*found) {
    auto copy = std::make_shared<Event>((*found)->Clone());
    copy->HoardIndex = store_index;
    w->chan_.TrySend(std::move(copy));
    return w;
  }
  watchers_[key].push_back(w);
  w->registered_ = true;
  count_.fetch_add(1, std::memory_order_relaxed);
  Metrics().watchers.fetch_add(1, std::memory_order_relaxed);
  return w;
}

void WatcherHub::RemoveLocked(Watcher* w) {
  if (w->removed_) return;
  w->removed_ = true;
  auto it = watchers_.find(w->key_);
  if (it != watchers_.end()) {
    it->second.remove_if([w](const std::shared_ptr<Watcher>& p) { return p.get() == w; });
    if (it->second.empty()) watchers_.erase(it);
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  Metrics().watchers.fetch_sub(1, std::memory_order_relaxed);
}

void WatcherHub::Add(const EventPtr& e) { history_.AddEvent(e); }

void WatcherHub::Notify(const EventPtr& e) {
  history_.AddEvent(e);
  NotifyWatchers(e, "/", false);
  const std::string& key = e->Node->Key;
  // Views, not copies, of each prefix: a deep key costs its length, not its
  // depth times its length.
  const std::string_view view(key);
  for (size_t i = 1; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') {
      if (i > 1) NotifyWatchers(e, view.substr(0, i), false);
    }
  }
}

void WatcherHub::NotifyWatchers(const EventPtr& e, std::string_view path_view, bool deleted) {
  base::MutexLock lock(mu_);
  auto it = watchers_.find(path_view);
  if (it == watchers_.end()) return;
  const std::string path = it->first;  // delivery may erase the entry
  // Copy: delivery may unregister watchers of this very list.
  std::vector<std::shared_ptr<Watcher>> list(it->second.begin(), it->second.end());
  const std::string& key = e->Node->Key;
  for (const auto& w : list) {
    if (w->removed_) continue;
    bool exact = key == path;
    if (!exact && IsHidden(path, key)) continue;
    if (w->Notify(e, exact, deleted) && !w->stream_) RemoveLocked(w.get());
  }
}

}  // namespace unicorv::hoard::store
