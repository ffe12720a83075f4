#include "base/http/answer_budget.h"

#include <algorithm>
#include <unordered_map>

namespace unicorv::base::http {

std::shared_ptr<AnswerBudget> AnswerBudget::New(size_t total, size_t per_owner, size_t reserve) {
  return std::shared_ptr<AnswerBudget>(new AnswerBudget(total, per_owner, reserve));
}

bool AnswerBudget::Charge::Take(size_t n, std::chrono::milliseconds wait) {
  if (n == 0) return true;
  if (!b_->Take(owner_, n, wait)) return false;
  held_ += n;
  return true;
}

void AnswerBudget::Charge::Force(size_t n) {
  if (n == 0) return;
  b_->Force(owner_.user, n);
  held_ += n;
}

void AnswerBudget::Charge::Give(size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  b_->Give(owner_.user, n);
}

bool AnswerBudget::Charge::Over() const { return b_->Over(owner_); }

void AnswerBudget::Charge::WhenRoom(std::weak_ptr<void> holder, std::function<void()> wake) {
  b_->WhenRoom(owner_, std::move(holder), std::move(wake));
}

void AnswerBudget::Charge::PassRoom() { b_->PassRoom(); }

bool AnswerBudget::Fits(const AnswerOwner& owner, size_t n) const {
  if (per_owner_ > 0) {
    auto it = by_owner_.find(owner.user);
    const size_t mine = it == by_owner_.end() ? 0 : it->second;
    if (mine + std::min(n, per_owner_) > per_owner_) return false;
  }
  const size_t whole = WholeFor(owner);
  return total_ == 0 || used_ + std::min(n, whole) <= whole;
}

bool AnswerBudget::Take(const AnswerOwner& owner, size_t n, std::chrono::milliseconds wait) {
  base::MutexLock lock(mu_);
  if (!cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return Fits(owner, n); })) return false;
  used_ += n;
  by_owner_[owner.user] += n;
  return true;
}

void AnswerBudget::Force(const std::string& user, size_t n) {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mu_);
    used_ += n;
    by_owner_[user] += n;
    // A woken waiter that took its room passes it on while there is more.
    if (!waiters_.empty()) woken = Woken();
  }
  for (auto& f : woken) f();
}

void AnswerBudget::PassRoom() {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mu_);
    woken = Woken();
  }
  for (auto& f : woken) f();
}

void AnswerBudget::Give(const std::string& user, size_t n) {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mu_);
    used_ -= n;
    auto it = by_owner_.find(user);
    if (it != by_owner_.end() && (it->second -= n) == 0) by_owner_.erase(it);
    cv_.NotifyAll();
    if (!waiters_.empty()) woken = Woken();
  }
  for (auto& f : woken) f();
}

bool AnswerBudget::AwaitRoom(const AnswerOwner& owner, std::chrono::milliseconds wait) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return Fits(owner, 1); });
}

void AnswerBudget::WhenRoom(const AnswerOwner& owner, std::weak_ptr<void> holder, std::function<void()> wake) {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mu_);
    // Holders that went while they waited leave no trace.
    std::erase_if(waiters_, [](const Waiter& w) { return w.holder.expired(); });
    waiters_.push_back(Waiter{owner, std::move(holder), std::move(wake)});
    // The room may have come back before the waiter was here.
    woken = Woken();
  }
  for (auto& f : woken) f();
}

std::vector<std::function<void()>> AnswerBudget::Woken() {
  // One at a time, oldest first: the one woken takes its room before the
  // next looks, so writers woken together never fill it past the bound.
  std::vector<std::function<void()>> out;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->holder.expired()) {
      it = waiters_.erase(it);
    } else if (Roomy(it->owner)) {
      out.push_back(std::move(it->wake));
      waiters_.erase(it);
      break;
    } else {
      ++it;
    }
  }
  return out;
}

bool AnswerBudget::Roomy(const AnswerOwner& owner) const {
  const size_t whole = WholeFor(owner);
  if (total_ > 0 && used_ > whole - whole / 8) return false;
  if (per_owner_ == 0) return true;
  auto it = by_owner_.find(owner.user);
  return it == by_owner_.end() || it->second <= per_owner_ - per_owner_ / 8;
}

bool AnswerBudget::Over(const AnswerOwner& owner) const {
  base::MutexLock lock(mu_);
  return OverLocked(owner);
}

bool AnswerBudget::OverLocked(const AnswerOwner& owner) const {
  if (total_ > 0 && used_ > WholeFor(owner)) return true;
  if (per_owner_ == 0) return false;
  auto it = by_owner_.find(owner.user);
  return it != by_owner_.end() && it->second > per_owner_;
}

size_t AnswerBudget::held() const {
  base::MutexLock lock(mu_);
  return used_;
}

size_t AnswerBudget::held_by(const std::string& user) const {
  base::MutexLock lock(mu_);
  auto it = by_owner_.find(user);
  return it == by_owner_.end() ? 0 : it->second;
}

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
  if (it != o.slots.end()) *it->second.slot = std::move(owner);
}

bool AwaitAnswerRoom(const ServerRequest& r) {
  Owner found;
  {
    Owners& o = TheOwners();
    base::MutexLock l(o.mu);
    auto it = o.slots.find(&r);
    if (it == o.slots.end()) return true;
    found = it->second;
  }
  return found.budget->AwaitRoom(*found.slot, found.can_wait ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   kAnswerBudgetWait)
                                                             : std::chrono::milliseconds(0));
}

namespace internal {

OwnerSlot RegisterOwner(const ServerRequest* r, std::shared_ptr<AnswerBudget> budget, bool can_wait) {
  auto slot = std::make_shared<AnswerOwner>();
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  o.slots[r] = Owner{slot, std::move(budget), can_wait};
  return slot;
}

void UnregisterOwner(const ServerRequest* r) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  o.slots.erase(r);
}

}  // namespace internal

}  // namespace unicorv::base::http
