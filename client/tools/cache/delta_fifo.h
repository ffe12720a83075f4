// Keyed first-in first-out queues between one producer (a reflector) and one
// consumer thread.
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
  // The first Replace's content has been popped (or a write came first).
  virtual bool HasSynced() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};

// Pops one item from any queue; none when it is closed and empty.
Item Pop(Queue& queue);

class DeltaFIFO final : public Queue {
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
  std::pair<Item, base::Status> Pop(const PopProcessFunc& process) override;
  bool HasSynced() override;
  void Close() override;
  bool IsClosed() const override;

 private:
  base::Status QueueActionLocked(DeltaType type, const Item& obj) REQUIRES(mu_);
  void AddIfNotPresentLocked(const std::string& key, Deltas deltas) REQUIRES(mu_);
  base::Status SyncKeyLocked(const std::string& key) REQUIRES(mu_);

  const KeyFunc key_func_;
  const std::shared_ptr<const KeyListerGetter> known_objects_;
  mutable base::SharedMutex mu_;
  base::CondVar cond_;
  std::map<std::string, Deltas> items_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool populated_ GUARDED_BY(mu_) = false;
  int initial_population_count_ GUARDED_BY(mu_) = 0;
  // Set and read under mu_ as well, so that a Pop about to wait cannot miss it.
  mutable base::Mutex closed_mu_;
  bool closed_ GUARDED_BY(closed_mu_) = false;
};

class FIFO final : public Queue {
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
  std::pair<Item, base::Status> Pop(const PopProcessFunc& process) override;
  bool HasSynced() override;
  void Close() override;
  bool IsClosed() const override;

 private:
  base::Result<std::string> KeyOf(const Item& obj) const;
  void AddIfNotPresentLocked(const std::string& key, const Item& obj) REQUIRES(mu_);

  const KeyFunc key_func_;
  mutable base::SharedMutex mu_;
  base::CondVar cond_;
  std::map<std::string, Item> items_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool populated_ GUARDED_BY(mu_) = false;
  int initial_population_count_ GUARDED_BY(mu_) = 0;
  mutable base::Mutex closed_mu_;
  bool closed_ GUARDED_BY(closed_mu_) = false;
};

}  // namespace unicorv::client::tools::cache
