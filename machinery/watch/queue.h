// A bounded first-in-first-out queue between threads, the building block of
// every watch: a put waits while the queue is full (with capacity 0 a put waits
// until a reader has taken the item), the writer closes the queue, and readers
// then take what is left and afterwards see its end.
//
// Abandon() is the reader's way to say it will read no more: puts that wait
// give up and later puts fail at once, while items already queued stay
// readable. It lets a writer that would otherwise wait for ever move on.
//
// A reader without a thread of its own sets a ready callback and reads with
// TryNext each time it is told; a writer without one offers items with Offer
// and is told when there is room again.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/lazy_cond_var.h"
#include "base/lazy_fifo.h"
#include "base/mutex.h"

namespace unicorv::machinery::watch {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room; with capacity 0 also until the item has been taken.
  // False (and the item dropped) when the queue is closed or abandoned.
  bool Put(T item) {
    base::MutexLock lock(mu_);
    if (capacity_ == 0) {
      writable_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || abandoned_ || items_.empty(); });
      if (closed_ || abandoned_) return false;
      items_.push_back(std::move(item));
      uint64_t mine = ++put_seq_;
      readable_.NotifyOne();
      if (ready_) ready_();
      writable_.Wait(lock, [&]() REQUIRES(mu_) { return take_seq_ >= mine || closed_ || abandoned_; });
      if (take_seq_ >= mine) return true;
      items_.clear();  // not taken: the hand-over did not happen
      --put_seq_;
      writable_.NotifyAll();
      return false;
    }
    writable_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || abandoned_ || items_.size() < capacity_; });
    if (closed_ || abandoned_) return false;
    items_.push_back(std::move(item));
    readable_.NotifyOne();
    if (ready_) ready_();
    return true;
  }

  // Never waits: false when there is no room (with capacity 0: no reader
  // waiting), or the queue is closed or abandoned.
  bool TryPut(T item) {
    base::MutexLock lock(mu_);
    if (closed_ || abandoned_) return false;
    size_t room = capacity_ == 0 ? (waiting_readers_ > 0 && items_.empty() ? 1 : 0)
                                 : capacity_ - items_.size();
    if (room == 0) return false;
    items_.push_back(std::move(item));
    if (capacity_ == 0) ++put_seq_;
    readable_.NotifyOne();
    if (ready_) ready_();
    return true;
  }

  enum class OfferStatus { kQueued, kFull, kGone };
  // Never waits: queues the item when there is room (with capacity 0: when
  // no earlier item waits to be taken) and answers kQueued. Otherwise kFull:
  // the item stays with the caller, and `on_room` runs once when an item is
  // taken or the queue closes or is abandoned (under the queue's lock, so it
  // only hands the work on). kGone: closed or abandoned, the item dropped.
  // An offered item is readable like a put one, also after Close; with
  // capacity 0, Abandon takes it back as it does a waiting Put's.
  OfferStatus Offer(T& item, std::function<void()> on_room) {
    return OfferOrEnd(item, [room = std::move(on_room)] {
      room();
      return true;
    });
  }
  // As Offer, for a writer that may find no way to go on once room came:
  // `on_room` answers whether it goes on, and false closes the queue there
  // (its readers take what is queued, then see the end), as the writer's
  // Close would, which it cannot call under the queue's lock.
  OfferStatus OfferOrEnd(T& item, std::function<bool()> on_room) {
    base::MutexLock lock(mu_);
    if (closed_ || abandoned_) return OfferStatus::kGone;
    if (items_.size() >= std::max<size_t>(capacity_, 1)) {
      on_room_ = std::move(on_room);
      return OfferStatus::kFull;
    }
    items_.push_back(std::move(item));
    if (capacity_ == 0) {
      ++put_seq_;
      offered_ = true;
    }
    readable_.NotifyOne();
    if (ready_) ready_();
    return OfferStatus::kQueued;
  }

  // The next item, or nothing once the queue is closed and empty.
  std::optional<T> Take() {
    base::MutexLock lock(mu_);
    ++waiting_readers_;
    readable_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --waiting_readers_;
    return PopLocked();
  }

  enum class TakeStatus { kItem, kClosed, kTimeout };
  // As Take, but gives up at `deadline`.
  TakeStatus TakeUntil(std::chrono::steady_clock::time_point deadline, std::optional<T>* out) {
    base::MutexLock lock(mu_);
    ++waiting_readers_;
    bool ready = readable_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --waiting_readers_;
    if (!ready) return TakeStatus::kTimeout;
    *out = PopLocked();
    return out->has_value() ? TakeStatus::kItem : TakeStatus::kClosed;
  }

  // Takes an item if one is queued, without waiting.
  std::optional<T> TryTake() {
    base::MutexLock lock(mu_);
    return PopLocked();
  }

  // As TryTake; when nothing is queued, `ended` tells whether the queue is
  // closed (so nothing will come).
  std::optional<T> TryNext(bool* ended) {
    base::MutexLock lock(mu_);
    std::optional<T> item = PopLocked();
    *ended = !item && closed_;
    return item;
  }

  // `ready` runs after each item queued and once the queue closes, and at
  // once when items or the end are there already. It runs on the putting
  // thread under the queue's lock, so it only hands the work on (never
  // reads or puts); once SetOnReady(nullptr) returns it runs no more.
  // With capacity 0 a Put waits until the reader has taken the item.
  void SetOnReady(std::function<void()> ready) {
    base::MutexLock lock(mu_);
    ready_ = std::move(ready);
    if (ready_ && (!items_.empty() || closed_)) ready_();
  }

  // Ends the queue for its readers after the queued items. Idempotent.
  void Close() {
    base::MutexLock lock(mu_);
    CloseLocked();
  }

  void Abandon() {
    base::MutexLock lock(mu_);
    abandoned_ = true;
    if (offered_) {  // the hand-over did not happen
      items_.clear();
      --put_seq_;
      offered_ = false;
    }
    writable_.NotifyAll();
    RoomLocked();
  }

  bool closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  size_t capacity() const { return capacity_; }
  size_t size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  // As TryNext; `more` tells whether items are left after the one taken.
  std::optional<T> TryNext(bool* ended, bool* more) {
    base::MutexLock lock(mu_);
    std::optional<T> item = PopLocked();
    *ended = !item && closed_;
    *more = !items_.empty();
    return item;
  }

  // Both at one look.
  struct State {
    size_t size = 0;
    bool closed = false;
  };
  State Look() const {
    base::MutexLock lock(mu_);
    return {items_.size(), closed_};
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++take_seq_;
    offered_ = false;
    writable_.NotifyAll();
    RoomLocked();
    // Another reader may take what is left.
    if (!items_.empty()) readable_.NotifyOne();
    return item;
  }

  void RoomLocked() REQUIRES(mu_) {
    if (!on_room_) return;
    std::function<bool()> room = std::move(on_room_);
    on_room_ = nullptr;
    if (!room()) CloseLocked();
  }

  void CloseLocked() REQUIRES(mu_) {
    if (closed_) return;
    closed_ = true;
    readable_.NotifyAll();
    writable_.NotifyAll();
    RoomLocked();
    if (ready_) ready_();
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  // Made by a first wait: most watches' readers and writers never wait.
  base::LazyCondVar readable_ GUARDED_BY(mu_);  // items or the end for readers
  base::LazyCondVar writable_ GUARDED_BY(mu_);  // room, a taken hand-over, or the end for writers
  // Most watches' queues stay empty or nearly so: no deque's blocks each.
  base::LazyFifo<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  size_t waiting_readers_ GUARDED_BY(mu_) = 0;
  std::function<void()> ready_ GUARDED_BY(mu_);
  std::function<bool()> on_room_ GUARDED_BY(mu_);  // an Offer's, until room comes
  bool offered_ GUARDED_BY(mu_) = false;  // capacity 0: the item queued is an Offer's
  uint64_t put_seq_ = 0;   // hand-over items offered (capacity 0)
  uint64_t take_seq_ = 0;  // items taken
};

}  // namespace unicorv::machinery::watch
