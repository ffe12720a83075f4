// The bytes of request bodies one server holds at once, over all its
// connections: a body takes its share before it is read and gives it back
// once its handler is done, so many large bodies at once cost at most the
// budget, not their sum. With shares (a server whose bodies have owners:
// the API server's users) each owner holds at most its part, a part is kept
// for the owners with the reserve, and the last part of what the others
// share is for an owner holding little (base::ShareBounds::Fair), so a few
// users whose bodies stall cannot keep anyone else's out.
//
// Internal to base/http. Thread-safe; one Hold is used by one thread at a
// time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/shares.h"

namespace unicorv::base::http::internal {

// How long a body waits for room before it is refused.
inline constexpr auto kBodyBudgetWait = std::chrono::seconds(1);
// A body of unknown length takes its share this much at a time.
inline constexpr size_t kBodyBudgetStep = 1 << 20;

class BodyBudget {
 public:
  // `per_owner`, `reserve`: 0 for none (then one pool for every body).
  explicit BodyBudget(size_t capacity, size_t per_owner = 0, size_t reserve = 0)
      : capacity_(std::max<size_t>(capacity, 1)),
        bytes_(base::Shares::New(per_owner == 0 && reserve == 0
                                     ? base::ShareBounds{.total = capacity_}
                                     : base::ShareBounds::Fair(capacity_, per_owner, reserve))) {}

  // A share of the budget, given back when dropped.
  class Hold {
   public:
    explicit Hold(BodyBudget& b) : b_(&b) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whom the body counts against (nobody named: the owner "", without
    // the reserve). Only before its first bytes are held; later it stays
    // whose it was. Owners with the reserve are held to no one owner's
    // share (the cluster's components share their names): each of their
    // bodies counts as an owner of its own.
    void SetOwner(const base::ShareOwner& owner) {
      if (charge_) return;
      owner_ = owner;
      if (owner_.reserved) owner_.name += '\0' + std::to_string(b_->next_.fetch_add(1, std::memory_order_relaxed));
    }

    // Holds at least `n` bytes (never more than the whole budget), waiting
    // up to `wait` for room; false when none came.
    bool Reserve(size_t n, std::chrono::milliseconds wait) {
      n = std::min(n, b_->capacity_);
      if (n <= held()) return true;
      if (!charge_) charge_ = base::Shares::Charge(b_->bytes_, owner_);
      return charge_.Take(n - held(), wait);
    }
    size_t held() const { return charge_.held(); }

   private:
    BodyBudget* b_;
    base::ShareOwner owner_;
    base::Shares::Charge charge_;
  };

  size_t in_use() const { return bytes_->held(); }

 private:
  const size_t capacity_;
  const std::shared_ptr<base::Shares> bytes_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace unicorv::base::http::internal
