// The bytes of answers a server holds for clients that have not taken them
// yet (a whole answer waiting to be written, the queue of a stream), in
// total and per owner (the user the answer is for), as a pool of shares
// (base/shares.h): an answer takes its share before its bytes are queued
// and gives it back as they leave, so clients that read nothing cost at
// most the budget, not the sum of their answers. What the process holds
// for an answer is counted, its copies included.
//
// The reserve is kept for the cluster's administrators and its own
// components; the small room of the others' part for users holding little,
// so a few users who only read fill neither what those need nor what one
// more user's small answer needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/http/handler.h"
#include "base/http/http.h"
#include "base/shares.h"

namespace unicorv::base::http {

// How long a request waits for room before it is refused (AwaitAnswerRoom).
inline constexpr auto kAnswerBudgetWait = std::chrono::seconds(1);

// Whom an answer is for: its user, and whether that user may use the
// reserve.
using AnswerOwner = base::ShareOwner;
using AnswerBudget = base::Shares;

// A budget of `total` bytes, `per_owner` each, `reserve` of the total kept
// for reserved owners, and the small room of ShareBounds::Fair.
inline std::shared_ptr<AnswerBudget> NewAnswerBudget(size_t total, size_t per_owner, size_t reserve = 0) {
  return AnswerBudget::New(base::ShareBounds::Fair(total, per_owner, reserve));
}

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
// The budget `r`'s answer is counted in, when its handler may wait for
// room (it runs on a pool thread); null otherwise, or without a budget.
// For a wait that holds no thread: Shares::Charge::WhenFits on it.
std::shared_ptr<AnswerBudget> WaitingAnswerBudget(const ServerRequest& r);
// A charge for whom `r`'s answer is for in its server's budget, during its
// handler call: for bytes held for the client past the server's own
// writers (the queue of a WebSocket on the connection the handler took
// over). Of no pool without a budget.
AnswerBudget::Charge ChargeFor(const ServerRequest& r);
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
// Whom `r`'s answer is for so far (the owner "" when no one was named, or
// the request has no budget).
AnswerOwner AnswerOwnerOf(const ServerRequest& r);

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
