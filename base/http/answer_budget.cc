/*
 * Ties each request's answer to an owner and a budget through one process-wide table, keyed by the
 * request's address and guarded by one mutex. RegisterOwner must come first; until
 * UnregisterOwner, SetAnswerOwner changes the owner in place and the waits and charges look it up.
 * A request without an entry counts as having no budget, so its lookups give true, null, an empty
 * charge or a default owner.
 */
#include "base/http/answer_budget.h"

#include <unordered_map>

#include "base/mutex.h"

namespace unicorv::base::http {

Response BudgetFull() {
  Response res =
      PlainError(429, "429 Too Many Requests: the server holds too many answers its clients have not read, retry later");
  res.set(bh::field::retry_after, "1");
  return res;
}

Handler WithAnswerBudget(Handler h, std::shared_ptr<AnswerBudget> budget) {
  return internal::BudgetHandler{std::move(h), std::move(budget)};
}

namespace {
struct Owner {
  internal::OwnerSlot slot;
  std::shared_ptr<AnswerBudget> budget;
  bool can_wait;
};
struct Owners {
  base::Mutex mu;
  std::unordered_map<const ServerRequest*, Owner> slots GUARDED_BY(mu);
};
Owners& TheOwners() {
  static auto* o = new Owners();  // never destroyed: handlers may run at exit
  return *o;
}
}  // namespace

void SetAnswerOwner(const ServerRequest& r, AnswerOwner owner) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  auto it = o.slots.find(&r);
  // Writes through the shared slot, so whoever holds the pointer RegisterOwner returned sees the
  // new owner too.
  if (it != o.slots.end()) *it->second.slot = std::move(owner);
}

bool AwaitAnswerRoom(const ServerRequest& r) {
  Owner found;
  {
    Owners& o = TheOwners();
    base::MutexLock l(o.mu);
    auto it = o.slots.find(&r);
    if (it == o.slots.end()) return true;
    // Copied so that the wait below, up to 1000 ms, runs without the table's lock, which would
    // stall every other request's lookup. The copy also keeps slot and budget alive.
    found = it->second;
  }
  return found.budget->AwaitRoom(*found.slot, found.can_wait ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   kAnswerBudgetWait)
                                                             : std::chrono::milliseconds(0));
}

std::shared_ptr<AnswerBudget> WaitingAnswerBudget(const ServerRequest& r) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  auto it = o.slots.find(&r);
  if (it == o.slots.end() || !it->second.can_wait) return nullptr;
  return it->second.budget;
}

AnswerBudget::Charge ChargeFor(const ServerRequest& r) {
  Owner found;
  {
    Owners& o = TheOwners();
    base::MutexLock l(o.mu);
    auto it = o.slots.find(&r);
    if (it == o.slots.end()) return {};
    found = it->second;
  }
  return AnswerBudget::Charge(found.budget, *found.slot);
}

namespace internal {

OwnerSlot RegisterOwner(const ServerRequest* r, std::shared_ptr<AnswerBudget> budget, bool can_wait) {
  auto slot = std::make_shared<AnswerOwner>();
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  // Replaces an entry left at the same address, which a later request may reuse.
  o.slots[r] = Owner{slot, std::move(budget), can_wait};
  return slot;
}

void UnregisterOwner(const ServerRequest* r) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  o.slots.erase(r);
}

AnswerOwner AnswerOwnerOf(const ServerRequest& r) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  auto it = o.slots.find(&r);
  // The owner is copied while the lock still keeps SetAnswerOwner out.
  return it == o.slots.end() ? AnswerOwner{} : *it->second.slot;
}

}  // namespace internal

}  // namespace unicorv::base::http
