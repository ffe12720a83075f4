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
                                     : FairBounds(capacity_, per_owner, reserve))) {}

  // A share of the budget, given back when dropped.
  class Hold {
   public:
    explicit Hold(BodyBudget& b) : b_(&b) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whom the body counts against (nobody named: the owner "", without
    // the reserve). Only before its first bytes are held; later it stays
    // whose it was.
    void SetOwner(const base::ShareOwner& owner) {
      if (!charge_) owner_ = owner;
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
  // Owners with the reserve are held to the whole alone: the cluster's
  // components share their names.
  static base::ShareBounds FairBounds(size_t capacity, size_t per_owner, size_t reserve) {
    auto b = base::ShareBounds::Fair(capacity, per_owner, reserve);
    b.reserved_whole_only = true;
    return b;
  }

  const size_t capacity_;
  const std::shared_ptr<base::Shares> bytes_;
};

}  // namespace unicorv::base::http::internal
