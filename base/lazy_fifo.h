// A first-in first-out queue that holds no memory while it never held an
// item, and little once drained: a std::deque takes about 600 bytes as it
// is made, which thousands of idle watches each pay for queues that stay
// empty or see an event now and then.
//
// The items sit in a ring: a reader that takes them as fast as they come
// (a watch's loop behind its dispatcher) reuses the same few slots, where
// a list that only ever grows at its end would outgrow its room, move and
// be made again each time the reader came close to catching up.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace unicorv::base {

template <typename T>
class LazyFifo {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return slots_[head_]; }
  void push_back(T v) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(v);
    ++count_;
  }
  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0) clear();
  }
  // Drained, it keeps room for a few items only: a burst's room goes.
  void clear() {
    if (slots_.size() > kKept) {
      std::vector<T>().swap(slots_);
    } else {
      for (size_t i = 0; i < count_; ++i) slots_[(head_ + i) & (slots_.size() - 1)] = T();
    }
    head_ = 0;
    count_ = 0;
  }

 private:
  static constexpr size_t kKept = 4;
  static constexpr size_t kFirst = 2;

  // Twice the room (a power of two), the items moved to its start in order.
  void Grow() {
    std::vector<T> more(slots_.empty() ? kFirst : 2 * slots_.size());
    for (size_t i = 0; i < count_; ++i) more[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(more);
    head_ = 0;
  }

  std::vector<T> slots_;  // its size is the room, a power of two (or none)
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace unicorv::base
