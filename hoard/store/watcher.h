// Watchers of the v2 key tree, the bounded event history they may start
// from, and the hub that routes each change to the watchers of its path and
// of the path's ancestors.
//
// Thread safety: the hub and the history are called by the tree while it
// holds its own lock (exclusive for writes, shared for Watch); they add their
// own locks (history reader-writer lock, hub mutex), never held together.
// Watcher::Remove may be called from any thread. An EventQueue is safe for
// one writer (the hub) and any number of readers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "hoard/error/error.h"
#include "hoard/store/event.h"

namespace unicorv::hoard::store {

inline constexpr size_t kWatcherQueueCapacity = 100;
inline constexpr uint64_t kEventHistoryCapacity = 1000;

// A bounded first-in first-out queue of events that never blocks its writer.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}

  // Queues `e` unless the queue is full or closed; never waits.
  bool TrySend(EventPtr e);
  // `f` runs after each send into an empty queue and after Close, on the
  // sender's thread outside the queue's lock (often inside the store's):
  // it must only pass the news on. A reader that holds no thread while it
  // waits looks at the queue once after setting it. Null lets go of it.
  void OnReady(std::function<void()> f);
  // After Close the reader drains what is queued and then sees the end.
  // Idempotent.
  void Close();

  // The next event, waiting for one. nullopt once the queue is closed and
  // drained, or when `stop` is requested.
  std::optional<EventPtr> Receive(std::stop_token stop = {});
  // The next event if one is queued, else nullopt.
  std::optional<EventPtr> TryReceive();
  bool Closed() const;
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<EventPtr> events_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> on_ready_ GUARDED_BY(mu_);
};

class WatcherHub;

// What a caller of Watch holds. Reads events from EventChan(); calls
// Remove() once when it stops watching.
class Watcher {
 public:
  Watcher(std::weak_ptr<WatcherHub> hub, std::string key, bool recursive, bool stream,
          uint64_t since_index, uint64_t start_index)
      : hub_(std::move(hub)), key_(std::move(key)), recursive_(recursive), stream_(stream),
        since_index_(since_index), start_index_(start_index), chan_(kWatcherQueueCapacity) {}

  EventQueue& EventChan() { return chan_; }
  // The store index when the watch was made.
  uint64_t StartIndex() const { return start_index_; }
  // Closes the queue and unregisters the watcher. Any thread.
  void Remove();

 private:
  friend class WatcherHub;

  // Offers an event; returns whether the watcher was interested. Hub mutex
  // held.
  bool Notify(const EventPtr& e, bool exact, bool deleted);

  const std::weak_ptr<WatcherHub> hub_;
  const std::string key_;
  const bool recursive_;
  const bool stream_;
  const uint64_t since_index_;
  const uint64_t start_index_;
  EventQueue chan_;
  // Under the hub mutex.
  bool registered_ = false;  // has an unregistration action
  bool removed_ = false;
  uint64_t last_delivered_ = 0;
};

// The last events, oldest first, in a fixed ring.
class EventHistory {
 public:
  struct State {
    std::vector<EventPtr> events;  // `capacity` slots; empty slots are null
    uint64_t size = 0;
    uint64_t front = 0;
    uint64_t back = 0;
    uint64_t capacity = 0;
    uint64_t start_index = 0;
    uint64_t last_index = 0;
  };

  explicit EventHistory(uint64_t capacity);

  void AddEvent(EventPtr e);
  // The first event at or after `index` that matches key (and its subtree
  // when recursive); null when none has happened yet. Error 401 (index 0)
  // when `index` has already fallen out.
  error::ErrorOr<EventPtr> Scan(const std::string& key, bool recursive, uint64_t index) const;

  State Get() const;
  // REQUIRES: state is consistent (capacity > 0, events.size() == capacity,
  // front, back < capacity, size <= capacity).
  void Set(State state);

 private:
  mutable base::SharedMutex rwl_;
  State st_ GUARDED_BY(rwl_);
};

class WatcherHub : public std::enable_shared_from_this<WatcherHub> {
 public:
  explicit WatcherHub(uint64_t history_capacity) : history_(history_capacity) {}
  ~WatcherHub();

  // Answers from the history when it holds a matching event at or after
  // `since_index` (an unregistered watcher holding one clone with HoardIndex
  // = store_index); otherwise registers a watcher. Error 401 when the index
  // has fallen out of the history.
  error::ErrorOr<std::shared_ptr<Watcher>> Watch(const std::string& key, bool recursive, bool stream,
                                                 uint64_t since_index, uint64_t store_index);
  // Records the event and notifies the watchers of "/" and of every prefix
  // of its key.
  void Notify(const EventPtr& e);
  // Records the event only (refreshes).
  void Add(const EventPtr& e);
  // Notifies the watchers registered at `path`.
  void NotifyWatchers(const EventPtr& e, std::string_view path, bool deleted);

  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  EventHistory& History() { return history_; }
  const EventHistory& History() const { return history_; }

 private:
  friend class Watcher;
  void RemoveLocked(Watcher* w) REQUIRES(mu_);

  std::atomic<int64_t> count_{0};
  base::Mutex mu_;
  std::map<std::string, std::list<std::shared_ptr<Watcher>>, std::less<>> watchers_ GUARDED_BY(mu_);
  EventHistory history_;
};

// Whether `key_path` lies under a hidden element below `watch_path`.
bool IsHidden(const std::string& watch_path, const std::string& key_path);

}  // namespace unicorv::hoard::store
