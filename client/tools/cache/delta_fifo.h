// Keyed first-in first-out queues between one producer (a reflector) and one
// consumer: a thread that waits in Pop, or turns woken through SetOnAdd that
// take what is there with TryPop.
//
// DeltaFIFO keeps every pending change of a key, queued once however many
// pile up; a relist produces "Sync" changes and tombstones for whatever
// vanished meanwhile, judged against the consumer's store (the known
// objects). FIFO keeps only the latest object of a key, in the key's place.
//
// Thread safety: any number of threads. Pop runs the process function under
// the queue's lock: it must not call the queue. Lock order: the queue, then
// the known objects' store.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "client/tools/cache/store.h"

namespace unicorv::client::tools::cache {

inline constexpr base::ErrorKind kErrZeroLengthDeltas{base::Code::kInvalidArgument,
                                                      "0 length Deltas object; can't get key"};
inline constexpr base::ErrorKind kErrQueueClosed{base::Code::kCancelled, "DeltaFIFO: manipulating with closed queue"};
inline constexpr base::ErrorKind kErrQueueEmpty{base::Code::kUnavailable, "queue is empty"};

// What a process function returns: its error, and whether the item should go
// back to the queue's tail (Requeue).
struct Processed {
  Processed() = default;
  Processed(base::Status e) : err(std::move(e)) {}
  base::Status err;
  bool requeue = false;
};
inline Processed Requeue(base::Status err = {}) {
  Processed p(std::move(err));
  p.requeue = true;
  return p;
}
using PopProcessFunc = std::function<Processed(const Item&)>;

class Queue : public Store {
 public:
  // Adds only when the key has nothing pending.
  virtual base::Status AddIfNotPresent(const Item& obj) = 0;
  // Waits for an item and hands it to `process`; kErrQueueClosed once the
  // queue is closed and empty. Returns the item and process's error.
  virtual std::pair<Item, base::Status> Pop(const PopProcessFunc& process) = 0;
  // Pop that never waits: kErrQueueEmpty when nothing is queued.
  virtual std::pair<Item, base::Status> TryPop(const PopProcessFunc& process) = 0;
  // Runs `on_add` whenever an item is queued and when the queue closes,
  // under the queue's lock: it may only hand work on, never call the queue.
  virtual void SetOnAdd(std::function<void()> on_add) = 0;
  // The first Replace's content has been popped (or a write came first).
  virtual bool HasSynced() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};

// Pops one item from any queue; none when it is closed and empty.
Item Pop(Queue& queue);

// What both FIFOs share: values of type V pending by key, the keys in queue
// order, the count of the first Replace's items still to be popped, and
// closing. Pop skips a queued key whose value was deleted meanwhile.
template <class V>
class KeyedQueue : public Queue {
 public:
  bool HasSynced() override {
    base::WriterLock lock(mu_);
    return populated_ && initial_population_count_ == 0;
  }

  void Close() override {
    // Under the queue's lock, so that a Pop between its check and its wait
    // cannot miss the wake-up.
    base::WriterLock lock(mu_);
    {
      base::MutexLock c(closed_mu_);
      closed_ = true;
    }
    WakeLocked();
  }

  void SetOnAdd(std::function<void()> on_add) override {
    base::WriterLock lock(mu_);
    on_add_ = std::move(on_add);
  }

  bool IsClosed() const override {
    base::MutexLock c(closed_mu_);
    return closed_;
  }

 protected:
  // Queues `key` with `value` unless the key has something pending.
  void AddIfNotPresentLocked(const std::string& key, V value) REQUIRES(mu_) {
    if (items_.count(key)) return;
    queue_.push_back(key);
    items_[key] = std::move(value);
    WakeLocked();
  }

  // Wakes a waiting Pop and whoever pops through SetOnAdd.
  void WakeLocked() REQUIRES(mu_) {
    cond_.NotifyAll();
    if (on_add_) on_add_();
  }

  // The first Replace fixes how many items must be popped before HasSynced;
  // a write before it, none.
  void PopulateLocked(int count) REQUIRES(mu_) {
    if (populated_) return;
    populated_ = true;
    initial_population_count_ = count;
  }

  // Pop (TryPop unless `wait`), with the conversions of a queued value to
  // the item `process` gets and of the item back for a requeue.
  template <class ToItem, class Back>
  std::pair<Item, base::Status> PopWith(const PopProcessFunc& process, ToItem to_item, Back back, bool wait = true) {
    base::WriterLock lock(mu_);
    while (true) {
      while (queue_.empty()) {
        if (IsClosed()) return {Item(), base::Status(kErrQueueClosed)};
        if (!wait) return {Item(), base::Status(kErrQueueEmpty)};
        cond_.Wait(lock);
      }
      std::string key = std::move(queue_.front());
      queue_.pop_front();
      if (initial_population_count_ > 0) --initial_population_count_;
      auto it = items_.find(key);
      if (it == items_.end()) continue;
      Item item = to_item(std::move(it->second));
      items_.erase(it);
      Processed p = process(item);
      if (p.requeue) AddIfNotPresentLocked(key, back(item));
      return {item, p.err};
    }
  }

  mutable base::SharedMutex mu_;
  base::CondVar cond_;
  std::map<std::string, V> items_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool populated_ GUARDED_BY(mu_) = false;
  int initial_population_count_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_add_ GUARDED_BY(mu_);

 private:
  // Set and read under mu_ as well, so that a Pop about to wait cannot miss it.
  mutable base::Mutex closed_mu_;
  bool closed_ GUARDED_BY(closed_mu_) = false;
};

class DeltaFIFO final : public KeyedQueue<Deltas> {
 public:
  // `known_objects` may be null.
  DeltaFIFO(KeyFunc key_func, std::shared_ptr<const KeyListerGetter> known_objects);

  // The key of an object, a Deltas (its newest object) or a tombstone.
  base::Result<std::string> KeyOf(const Item& obj) const;

  base::Status Add(const Item& obj) override;
  base::Status Update(const Item& obj) override;
  base::Status Delete(const Item& obj) override;
  // obj must be a Deltas.
  base::Status AddIfNotPresent(const Item& obj) override;
  // A Deltas: a copy of the key's pending changes.
  base::Result<std::pair<Item, bool>> Get(const Item& obj) const override;
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const override;
  // The newest object of every pending key.
  std::vector<Item> List() const override;
  std::vector<std::string> ListKeys() const override;
  base::Status Replace(const std::vector<Item>& list, const std::string& resource_version) override;
  base::Status Resync() override;
  std::pair<Item, base::Status> Pop(const PopProcessFunc& process) override { return PopImpl(process, true); }
  std::pair<Item, base::Status> TryPop(const PopProcessFunc& process) override { return PopImpl(process, false); }

 private:
  std::pair<Item, base::Status> PopImpl(const PopProcessFunc& process, bool wait);
  base::Status QueueActionLocked(DeltaType type, const Item& obj) REQUIRES(mu_);
  base::Status SyncKeyLocked(const std::string& key) REQUIRES(mu_);

  const KeyFunc key_func_;
  const std::shared_ptr<const KeyListerGetter> known_objects_;
};

class FIFO final : public KeyedQueue<Item> {
 public:
  explicit FIFO(KeyFunc key_func);

  base::Status Add(const Item& obj) override;
  base::Status Update(const Item& obj) override;
  base::Status Delete(const Item& obj) override;
  base::Status AddIfNotPresent(const Item& obj) override;
  base::Result<std::pair<Item, bool>> Get(const Item& obj) const override;
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const override;
  std::vector<Item> List() const override;
  std::vector<std::string> ListKeys() const override;
  base::Status Replace(const std::vector<Item>& list, const std::string& resource_version) override;
  base::Status Resync() override;
  std::pair<Item, base::Status> Pop(const PopProcessFunc& process) override { return PopImpl(process, true); }
  std::pair<Item, base::Status> TryPop(const PopProcessFunc& process) override { return PopImpl(process, false); }

 private:
  std::pair<Item, base::Status> PopImpl(const PopProcessFunc& process, bool wait);
  base::Result<std::string> KeyOf(const Item& obj) const;

  const KeyFunc key_func_;
};

}  // namespace unicorv::client::tools::cache
