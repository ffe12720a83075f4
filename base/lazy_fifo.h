// A first-in first-out queue that holds no memory while it never held an
// item, and little once drained: a std::deque takes about 600 bytes as it
// is made, which thousands of idle watches each pay for queues that stay
// empty or see an event now and then.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace unicorv::base {

template <typename T>
class LazyFifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      // The taken half goes, so a queue that never drains stays bounded by
      // what it holds.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Drained, it keeps room for a few items only: a burst's room goes.
  void clear() {
    if (items_.capacity() > kKept) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }

 private:
  static constexpr size_t kKept = 4;
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace unicorv::base
