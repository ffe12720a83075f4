// The bytes of answers a server holds for clients that have not taken them
// yet (a whole answer waiting to be written, the queue of a stream), in
// total and per owner (the user the answer is for). An answer takes its
// share before its bytes are queued and gives it back as they leave, so
// clients that read nothing cost at most the budget, not the sum of their
// answers.
//
// A reserve of the whole may be kept for the owners that may use it (the
// cluster's administrators and its own components): the other owners'
// answers, however many owners there are, hold at most the rest together,
// so users who only read cannot fill what those need.
//
// Thread-safe. Shared by the server and whatever reads its figures.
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

#include "base/http/handler.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http {

// How long a request waits for room before it is refused (AwaitAnswerRoom).
inline constexpr auto kAnswerBudgetWait = std::chrono::seconds(1);

// Whom an answer is for: its user, and whether that user may use the part
// of the whole kept from the others.
struct AnswerOwner {
  std::string user;
  bool reserved = false;
};

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // Zero for either bound: no bound of that kind. `reserve`: the part of
  // `total` kept for reserved owners.
  static std::shared_ptr<AnswerBudget> New(size_t total, size_t per_owner, size_t reserve = 0);

  // One answer's share, given back when dropped. Not thread-safe; one answer
  // uses it at a time.
  class Charge {
   public:
    Charge(std::shared_ptr<AnswerBudget> b, AnswerOwner owner) : b_(std::move(b)), owner_(std::move(owner)) {}
    ~Charge() {
      if (b_) Give(held_);
    }
    Charge(Charge&& o) noexcept : b_(std::move(o.b_)), owner_(std::move(o.owner_)), held_(std::exchange(o.held_, 0)) {}
    Charge& operator=(Charge&&) = delete;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Holds `n` more bytes, waiting up to `wait` for room; false (nothing
    // held) when none came. A share larger than a whole bound needs only
    // that bound free: one oversized answer goes alone rather than never.
    bool Take(size_t n, std::chrono::milliseconds wait);
    // Counts `n` more bytes whatever the room: bytes queued already that
    // cannot wait (a stream's next event). Over() then tells the writer to
    // hold back.
    void Force(size_t n);
    // Gives back up to `n` of the bytes held (those that left).
    void Give(size_t n);
    size_t held() const { return held_; }
    // The owner or the whole server holds more than its bound.
    bool Over() const;
    // `wake` runs once, from any thread (this call's too: it should only
    // post), when the owner's share and the whole have room again (a margin
    // below their bounds, so that a waiter does not wake again at the next
    // byte); never when `holder` is gone first. Waiters wake one at a time:
    // the next once the one woken wrote (Force) or passed (PassRoom).
    void WhenRoom(std::weak_ptr<void> holder, std::function<void()> wake);
    // A woken waiter that takes no room lets the next one have it.
    void PassRoom();

   private:
    std::shared_ptr<AnswerBudget> b_;
    AnswerOwner owner_;
    size_t held_ = 0;
  };

  // Waits up to `wait` while the owner's share or the part of the whole it
  // may use is full; false when it still is.
  bool AwaitRoom(const AnswerOwner& owner, std::chrono::milliseconds wait) EXCLUDES(mu_);

  size_t held() const EXCLUDES(mu_);
  size_t held_by(const std::string& user) const EXCLUDES(mu_);
  size_t total_limit() const { return total_; }
  size_t owner_limit() const { return per_owner_; }
  // What the owners without the reserve may hold together, of a total.
  size_t shared_limit() const { return total_ - reserve_; }

 private:
  AnswerBudget(size_t total, size_t per_owner, size_t reserve)
      : total_(total), per_owner_(per_owner), reserve_(std::min(reserve, total)) {}
  // The part of the whole `owner`'s answers may fill; 0: no bound.
  size_t WholeFor(const AnswerOwner& owner) const { return owner.reserved ? total_ : shared_limit(); }
  bool Fits(const AnswerOwner& owner, size_t n) const REQUIRES(mu_);
  bool Take(const AnswerOwner& owner, size_t n, std::chrono::milliseconds wait) EXCLUDES(mu_);
  void Force(const std::string& user, size_t n) EXCLUDES(mu_);
  void Give(const std::string& user, size_t n) EXCLUDES(mu_);
  bool Over(const AnswerOwner& owner) const EXCLUDES(mu_);
  bool OverLocked(const AnswerOwner& owner) const REQUIRES(mu_);
  bool Roomy(const AnswerOwner& owner) const REQUIRES(mu_);
  void WhenRoom(const AnswerOwner& owner, std::weak_ptr<void> holder, std::function<void()> wake) EXCLUDES(mu_);
  void PassRoom() EXCLUDES(mu_);
  // The waiters whose owners have room now, taken off the list.
  std::vector<std::function<void()>> Woken() REQUIRES(mu_);

  struct Waiter {
    AnswerOwner owner;
    std::weak_ptr<void> holder;
    std::function<void()> wake;
  };

  const size_t total_, per_owner_, reserve_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t, std::less<>> by_owner_ GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

// `h` carrying an answer budget for the server it is given to (Server::New);
// it may wrap a WithHandlerPool handler. Without one a server holds answers
// unbounded.
Handler WithAnswerBudget(Handler h, std::shared_ptr<AnswerBudget> budget);

// Names whom the answer to `r` is for (the user), during its handler call;
// its server's budget then counts the answer against that owner's share.
// Nothing when the server has no budget. Unnamed answers share the owner "",
// without the reserve.
void SetAnswerOwner(const ServerRequest& r, AnswerOwner owner);
// Before `r`'s answer is made: waits up to kAnswerBudgetWait (not at all on
// a connection's loop) while its owner's share or the part of the whole it
// may use is full. False when it still is: answer BudgetFull() then, rather
// than build an answer that could only wait. True when the server has no
// budget. An answer made that then does not fit in the room left is
// refused as it is sent, without a wait: waiting would hold its bytes
// outside the budget.
bool AwaitAnswerRoom(const ServerRequest& r);
// 429 with Retry-After: the answer budget has no room for this answer.
Response BudgetFull();

namespace internal {

struct BudgetHandler {
  Handler h;
  std::shared_ptr<AnswerBudget> budget;
  void operator()(ServerRequest& r, ResponseWriter& w) const { h(r, w); }
};

// Whom a request's answer is for, known to SetAnswerOwner by the request's
// identity while its handler runs; its writers read it as they write.
using OwnerSlot = std::shared_ptr<AnswerOwner>;
OwnerSlot RegisterOwner(const ServerRequest* r, std::shared_ptr<AnswerBudget> budget, bool can_wait);
void UnregisterOwner(const ServerRequest* r);

// Registers for the scope of a handler call when there is a budget;
// `can_wait`: the call is on a pool thread, not a connection's loop.
class OwnerScope {
 public:
  OwnerScope(const std::shared_ptr<AnswerBudget>& budget, const ServerRequest* r, bool can_wait = true)
      : r_(budget ? r : nullptr),
        slot_(r_ ? RegisterOwner(r_, budget, can_wait) : std::make_shared<AnswerOwner>()) {}
  ~OwnerScope() {
    if (r_) UnregisterOwner(r_);
  }
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;
  const OwnerSlot& slot() const { return slot_; }

 private:
  const ServerRequest* r_;
  OwnerSlot slot_;
};

}  // namespace internal

}  // namespace unicorv::base::http
