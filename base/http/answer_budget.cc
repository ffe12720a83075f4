#include "base/http/answer_budget.h"

#include <algorithm>
#include <unordered_map>

namespace unicorv::base::http {

std::shared_ptr<AnswerBudget> AnswerBudget::New(size_t total, size_t per_owner) {
  return std::shared_ptr<AnswerBudget>(new AnswerBudget(total, per_owner));
}

bool AnswerBudget::Charge::Take(size_t n, std::chrono::milliseconds wait) {
  if (n == 0) return true;
  if (!b_->Take(owner_, n, wait)) return false;
  held_ += n;
  return true;
}

void AnswerBudget::Charge::Force(size_t n) {
  if (n == 0) return;
  b_->Force(owner_, n);
  held_ += n;
}

void AnswerBudget::Charge::Give(size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  b_->Give(owner_, n);
}

bool AnswerBudget::Charge::Over() const { return b_->Over(owner_); }

bool AnswerBudget::Fits(const std::string& owner, size_t n) const {
  if (per_owner_ > 0) {
    auto it = by_owner_.find(owner);
    const size_t mine = it == by_owner_.end() ? 0 : it->second;
    if (mine + std::min(n, per_owner_) > per_owner_) return false;
  }
  return total_ == 0 || used_ + std::min(n, total_) <= total_;
}

bool AnswerBudget::Take(const std::string& owner, size_t n, std::chrono::milliseconds wait) {
  base::MutexLock lock(mu_);
  if (!cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return Fits(owner, n); })) return false;
  used_ += n;
  by_owner_[owner] += n;
  return true;
}

void AnswerBudget::Force(const std::string& owner, size_t n) {
  base::MutexLock lock(mu_);
  used_ += n;
  by_owner_[owner] += n;
}

void AnswerBudget::Give(const std::string& owner, size_t n) {
  base::MutexLock lock(mu_);
  used_ -= n;
  auto it = by_owner_.find(owner);
  if (it != by_owner_.end() && (it->second -= n) == 0) by_owner_.erase(it);
  cv_.NotifyAll();
}

bool AnswerBudget::Over(const std::string& owner) const {
  base::MutexLock lock(mu_);
  if (total_ > 0 && used_ > total_) return true;
  if (per_owner_ == 0) return false;
  auto it = by_owner_.find(owner);
  return it != by_owner_.end() && it->second > per_owner_;
}

size_t AnswerBudget::held() const {
  base::MutexLock lock(mu_);
  return used_;
}

size_t AnswerBudget::held_by(const std::string& owner) const {
  base::MutexLock lock(mu_);
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? 0 : it->second;
}

Handler WithAnswerBudget(Handler h, std::shared_ptr<AnswerBudget> budget) {
  return internal::BudgetHandler{std::move(h), std::move(budget)};
}

namespace {
struct Owners {
  base::Mutex mu;
  std::unordered_map<const ServerRequest*, internal::OwnerSlot> slots GUARDED_BY(mu);
};
Owners& TheOwners() {
  static auto* o = new Owners();  // never destroyed: handlers may run at exit
  return *o;
}
}  // namespace

void SetAnswerOwner(const ServerRequest& r, std::string owner) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  auto it = o.slots.find(&r);
  if (it != o.slots.end()) *it->second = std::move(owner);
}

namespace internal {

OwnerSlot RegisterOwner(const ServerRequest* r) {
  auto slot = std::make_shared<std::string>();
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  o.slots[r] = slot;
  return slot;
}

void UnregisterOwner(const ServerRequest* r) {
  Owners& o = TheOwners();
  base::MutexLock l(o.mu);
  o.slots.erase(r);
}

}  // namespace internal

}  // namespace unicorv::base::http
