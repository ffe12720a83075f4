// A pool of places or bytes shared out among owners (users, client
// certificates): each owner holds at most its share, all of them together at
// most the whole, and a reserve of the whole is kept for the owners that may
// use it (the cluster's administrators and its own components), so that
// however many others there are they cannot fill what those need.
//
// Fairness among the others: the last part of what they share (the small
// room) is only for an owner that holds little. Owners that hold a lot,
// each within its share, fill at most the rest; so up to ten of them, or
// any number that hold a lot, cannot make one more owner's small request
// fail. Cutting the largest holder when the pool is full was the other way;
// it would end answers and streams already under way, where this only
// refuses or holds back new ones.
//
// Thread-safe. The pool outlives its charges (they share it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::base {

// Whom a charge is for, and whether it may use the reserve.
struct ShareOwner {
  std::string name;
  bool reserved = false;
};

struct ShareBounds {
  size_t total = 0;      // all owners together; 0: no bound
  size_t per_owner = 0;  // each owner; 0: no bound
  size_t reserve = 0;    // of `total`, for reserved owners only
  // Of the part the others share, the last `small_room` is for an owner
  // holding at most `small_holding` (what it takes included).
  size_t small_room = 0, small_holding = 0;
  // The owners with the reserve are held to the whole alone, not to
  // `per_owner`: many requests of the cluster's components and
  // administrators come at once under a few names.
  bool reserved_whole_only = false;

  // The three bounds, with a small room for eleven owners that hold little
  // each: ten of them take at most ten of its parts, one more still finds
  // its own. An owner holds little up to a thirty-second of its share; a
  // writer that counts its bytes once written (Force) holds back at half
  // of that, so a write of up to the other half keeps it within.
  static ShareBounds Fair(size_t total, size_t per_owner, size_t reserve);
  // A pool of `threads` shared out so: an eighth of them an owner (one at
  // least), a quarter kept for the reserved owners, who hold it as one.
  static ShareBounds FairPool(size_t threads);

  // The per-owner bound of an owner; 0: none.
  size_t OwnerBound(bool reserved) const { return reserved && reserved_whole_only ? 0 : per_owner; }
  // The part of the whole an owner holding `holding` may fill; 0: no bound.
  size_t WholeFor(bool reserved, size_t holding) const;
};

class Shares : public std::enable_shared_from_this<Shares> {
  struct Entry {
    size_t held = 0;
    size_t refs = 0;  // charges and waiters of this owner
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

 public:
  static std::shared_ptr<Shares> New(ShareBounds b);

  // Which bound a take that was refused met.
  enum class Met { kNone, kOwner, kWhole };

  // One owner's part, given back when dropped. Not thread-safe: one user
  // at a time. It keeps no copy of the owner's name.
  class Charge {
   public:
    Charge() = default;  // of no pool; holds nothing
    Charge(std::shared_ptr<Shares> s, const ShareOwner& owner);
    ~Charge() { Reset(); }
    Charge(Charge&& o) noexcept
        : s_(std::move(o.s_)),
          e_(o.e_),
          reserved_(o.reserved_),
          waited_(std::exchange(o.waited_, false)),
          held_(std::exchange(o.held_, 0)) {}
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Holds `n` more, waiting up to `wait` for room; false (nothing held)
    // when none came. A take larger than a whole bound needs only that
    // bound free: one oversized answer goes alone rather than never.
    bool Take(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Take without a wait, saying which bound refused it.
    Met TryTake(size_t n);
    // Counts `n` more whatever the room: what is queued already and cannot
    // wait (a stream's next event). Over() then tells its writer to hold back.
    void Force(size_t n);
    // Gives back up to `n` of what is held.
    void Give(size_t n);
    // Holds `n` from now on (Force or Give of the difference) and answers
    // Over() at that hold: one look at the pool for a writer that counts
    // its queue and then asks whether to hold back.
    bool HoldOver(size_t n);
    size_t held() const { return held_; }
    // Whether the owner may use the reserve.
    bool reserved() const { return reserved_; }
    // The owner holds more than its share, or the pool more than the part
    // of it the owner may fill.
    bool Over() const;
    // `wake` runs once, from any thread (this call's too: it should only
    // post), when the owner and the pool have room again (a margin below
    // their bounds, so that a waiter does not wake again at the next byte);
    // never when `holder` is gone first. Waiters wake one at a time: the
    // next once the one woken took (Force) or passed (PassRoom), or its
    // charge went (a holder gone once woken passes nothing itself).
    void WhenRoom(std::weak_ptr<void> holder, std::function<void()> wake);
    // WhenRoom for a take: `wake` runs once a Take of `n` would fit (what
    // counts places, not bytes, has no margin to wait for). The one woken
    // takes it or passes it on (PassRoom).
    void WhenFits(size_t n, std::weak_ptr<void> holder, std::function<void()> wake);
    // A woken waiter that takes no room lets the next one have it.
    void PassRoom();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Shares;
    void Reset();
    std::shared_ptr<Shares> s_;
    Entries::iterator e_{};
    bool reserved_ = false;
    bool waited_ = false;  // it waited for room (WhenRoom, WhenFits)
    size_t held_ = 0;
  };

  // Waits up to `wait` while the owner holds its share or the part of the
  // pool it may fill is full; false when it still is.
  bool AwaitRoom(const ShareOwner& owner, std::chrono::milliseconds wait) EXCLUDES(mu_);

  size_t held() const EXCLUDES(mu_);
  size_t held_by(std::string_view name) const EXCLUDES(mu_);
  const ShareBounds& bounds() const { return b_; }
  // What the owners without the reserve may hold together.
  size_t shared_limit() const { return b_.total - b_.reserve; }
  // The part of the pool an owner holding `holding` may fill; 0: no bound.
  size_t WholeFor(bool reserved, size_t holding) const { return b_.WholeFor(reserved, holding); }
  // The same for Over and WhenRoom, which learn of a write once it is made.
  size_t WholeForWriter(bool reserved, size_t holding) const;

 private:
  explicit Shares(ShareBounds b) : b_(b) {}
  Entries::iterator Ref(const std::string& name) REQUIRES(mu_);
  void Unref(Entries::iterator e) REQUIRES(mu_);
  size_t OwnerBound(bool reserved) const { return b_.OwnerBound(reserved); }
  Met Fits(bool reserved, size_t holding, size_t n) const REQUIRES(mu_);
  void Count(bool reserved, size_t n) REQUIRES(mu_) {
    used_ += n;
    if (reserved) reserved_used_ += n;
  }
  void Uncount(bool reserved, size_t n) REQUIRES(mu_) {
    used_ -= n;
    if (reserved) reserved_used_ -= n;
  }
  // What counts against the part of the whole an owner may fill: the
  // reserved owners' holdings count against the others' part only past the
  // reserve, so the cluster's own at work within it take no room of theirs.
  size_t UsedFor(bool reserved) const REQUIRES(mu_) {
    return reserved ? used_ : used_ - std::min(reserved_used_, b_.reserve);
  }
  bool Roomy(bool reserved, size_t holding) const REQUIRES(mu_);
  void AddWaiter(Charge& c, size_t need, std::weak_ptr<void> holder, std::function<void()> wake) EXCLUDES(mu_);
  bool OverLocked(bool reserved, size_t holding) const REQUIRES(mu_);
  // The first waiter whose owner has room now, taken off the list.
  std::vector<std::function<void()>> Woken() REQUIRES(mu_);
  static void Run(std::vector<std::function<void()>> fs) {
    for (auto& f : fs) f();
  }

  struct Waiter {
    Entries::iterator e;
    bool reserved;
    size_t need;  // a take's size (WhenFits); 0: room below the margin
    std::weak_ptr<void> holder;
    std::function<void()> wake;
  };

  const ShareBounds b_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  size_t used_ GUARDED_BY(mu_) = 0;
  size_t reserved_used_ GUARDED_BY(mu_) = 0;  // of used_, by reserved owners' charges
  Entries owners_ GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base
