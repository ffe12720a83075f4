/*
 * Counts what owners hold of a shared pool, per owner and in total, and decides when more fits,
 * all under one mutex. Charges test Fits before taking, or count first with Force or HoldOver and
 * learn from OverLocked whether to hold back. Room given back is announced twice: the condition
 * variable is for threads blocked in Take or AwaitRoom, the waiter list for callbacks. Woken picks
 * at most one callback under the lock, and Run calls it after the lock is released, so a callback
 * may use the pool again.
 */
#include "base/shares.h"

namespace unicorv::base {

// Fair(1024, 256, 256) leaves 768 shared, calls up to 256 / 32 = 8 a small holding and sets a
// small room of min(88, 384) = 88.
ShareBounds ShareBounds::Fair(size_t total, size_t per_owner, size_t reserve) {
  ShareBounds b{.total = total, .per_owner = per_owner, .reserve = std::min(reserve, total)};
  // The reserve was cut to the total above, so this cannot wrap below zero.
  const size_t shared = total - b.reserve;
  const size_t share = per_owner > 0 ? per_owner : shared;
  if (total == 0 || share == 0) return b;
  b.small_holding = std::max<size_t>(1, share / 32);
  // Never more than half of what the others share: those holding a lot
  // keep the rest.
  b.small_room = std::min(11 * b.small_holding, shared / 2);
  return b;
}

ShareBounds ShareBounds::FairPool(size_t threads) {
  // For 64 threads: 8 an owner, 16 reserved, 48 shared, a small holding of 1 and a small room of
  // 11.
  ShareBounds b = Fair(threads, std::max<size_t>(1, threads / 8), threads / 4);
  b.reserved_whole_only = true;
  return b;
}

size_t ShareBounds::WholeFor(bool reserved, size_t holding) const {
  if (total == 0) return 0;
  if (reserved) return total;
  const size_t shared = total - reserve;
  // With the bounds of Fair(1024, 256, 256), an owner at 8 may fill 768, one at 9 only 680.
  return holding <= small_holding ? shared : shared - small_room;
}

std::shared_ptr<Shares> Shares::New(ShareBounds b) {
  // Bounds may be filled in by hand. The reserve is cut first, as the small room's limit depends
  // on it; both cuts keep the subtractions in WholeFor from wrapping.
  b.reserve = std::min(b.reserve, b.total);
  b.small_room = std::min(b.small_room, b.total - b.reserve);
  return std::shared_ptr<Shares>(new Shares(b));
}

Shares::Charge::Charge(std::shared_ptr<Shares> s, const ShareOwner& owner) : s_(std::move(s)), reserved_(owner.reserved) {
  base::MutexLock l(s_->mu_);
  // Map iterators stay valid as other owners come and go, and the reference keeps this entry from
  // being erased.
  e_ = s_->Ref(owner.name);
}

Shares::Charge& Shares::Charge::operator=(Charge&& o) noexcept {
  if (this == &o) return *this;
  Reset();
  // The owner's reference moves along with the iterator, so no Ref or Unref is due; the null pool
  // left in `o` makes its Reset do nothing.
  s_ = std::move(o.s_);
  e_ = o.e_;
  reserved_ = o.reserved_;
  waited_ = std::exchange(o.waited_, false);
  held_ = std::exchange(o.held_, 0);
  return *this;
}

void Shares::Charge::Reset() {
  if (!s_) return;
  const bool gave = held_ > 0;  // which wakes the next waiter
  // Comes before the lock below, which Give takes itself, and before Unref, which erases an entry
  // only once it holds nothing.
  Give(held_);
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock l(s_->mu_);
    s_->Unref(e_);
    // Woken as its holder went, it may have passed nothing on: the next
    // waiter is not left waiting for room there is.
    if (waited_ && !gave && !s_->waiters_.empty()) woken = s_->Woken();
  }
  Run(std::move(woken));
  // Last, as this may free the pool and the mutex with it.
  s_.reset();
}

bool Shares::Charge::Take(size_t n, std::chrono::milliseconds wait) {
  if (n == 0) return true;
  Shares& s = *s_;
  base::MutexLock l(s.mu_);
  // Tests the owner's hold over all its charges, not just this one's. The counts change under the
  // same lock, so two takers cannot both use the same room.
  if (!s.cv_.WaitFor(l, wait, [&]() REQUIRES(s.mu_) { return s.Fits(reserved_, e_->second.held, n) == Met::kNone; })) {
    return false;
  }
  s.Count(reserved_, n);
  e_->second.held += n;
  held_ += n;
  return true;
}

Shares::Met Shares::Charge::TryTake(size_t n) {
  if (n == 0) return Met::kNone;
  Shares& s = *s_;
  base::MutexLock l(s.mu_);
  Met m = s.Fits(reserved_, e_->second.held, n);
  if (m != Met::kNone) return m;
  s.Count(reserved_, n);
  e_->second.held += n;
  held_ += n;
  return Met::kNone;
}

void Shares::Charge::Force(size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock l(s_->mu_);
    s_->Count(reserved_, n);
    e_->second.held += n;
    held_ += n;
    // A woken waiter that took its room passes it on while there is more.
    if (!s_->waiters_.empty()) woken = s_->Woken();
  }
  Run(std::move(woken));
}

void Shares::Charge::Give(size_t n) {
  // Capped at this charge's own hold, so the counts cannot wrap and the owner's other charges keep
  // theirs.
  n = std::min(n, held_);
  if (n == 0) return;
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock l(s_->mu_);
    held_ -= n;
    s_->Uncount(reserved_, n);
    e_->second.held -= n;
    // Wakes them all: the threads waiting differ in owner and size, and a single one picked might
    // still not fit.
    s_->cv_.NotifyAll();
    if (!s_->waiters_.empty()) woken = s_->Woken();
  }
  Run(std::move(woken));
}

bool Shares::Charge::HoldOver(size_t n) {
  std::vector<std::function<void()>> woken;
  bool over;
  {
    base::MutexLock l(s_->mu_);
    if (n > held_) {
      const size_t more = n - held_;
      s_->Count(reserved_, more);
      e_->second.held += more;
    } else if (n < held_) {
      const size_t less = held_ - n;
      s_->Uncount(reserved_, less);
      e_->second.held -= less;
      s_->cv_.NotifyAll();
    }
    // Compared before held_ is overwritten. A call that changes nothing wakes nobody, so a writer
    // may ask repeatedly at the same hold.
    const bool moved = n != held_;
    held_ = n;
    if (moved && !s_->waiters_.empty()) woken = s_->Woken();
    over = s_->OverLocked(reserved_, e_->second.held);
  }
  Run(std::move(woken));
  return over;
}

bool Shares::Charge::Over() const {
  base::MutexLock l(s_->mu_);
  return s_->OverLocked(reserved_, e_->second.held);
}

void Shares::Charge::WhenRoom(std::weak_ptr<void> holder, std::function<void()> wake) {
  s_->AddWaiter(*this, 0, std::move(holder), std::move(wake));
}

void Shares::Charge::WhenFits(size_t n, std::weak_ptr<void> holder, std::function<void()> wake) {
  // At least 1, since a need of 0 would mark a WhenRoom waiter and be tested against the margin
  // instead.
  s_->AddWaiter(*this, std::max<size_t>(n, 1), std::move(holder), std::move(wake));
}

void Shares::AddWaiter(Charge& c, size_t need, std::weak_ptr<void> holder, std::function<void()> wake) {
  std::vector<std::function<void()>> woken;
  c.waited_ = true;
  {
    base::MutexLock l(mu_);
    // Holders that went while they waited leave no trace.
    std::erase_if(waiters_, [&](const Waiter& w) REQUIRES(mu_) {
      if (!w.holder.expired()) return false;
      Unref(w.e);
      return true;
    });
    // The waiter has its own reference, so the entry stays even if the charge goes first.
    ++c.e_->second.refs;
    waiters_.push_back(Waiter{c.e_, c.reserved_, need, std::move(holder), std::move(wake)});
    // The room may have come back before the waiter was here.
    woken = Woken();
  }
  Run(std::move(woken));
}

void Shares::Charge::PassRoom() {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock l(s_->mu_);
    woken = s_->Woken();
  }
  Run(std::move(woken));
}

Shares::Entries::iterator Shares::Ref(const std::string& name) {
  auto it = owners_.try_emplace(name).first;
  ++it->second.refs;
  return it;
}

void Shares::Unref(Entries::iterator e) {
  // The entry may be erased here, so `e` must not be used afterwards.
  if (--e->second.refs == 0 && e->second.held == 0) owners_.erase(e);
}


size_t Shares::WholeForWriter(bool reserved, size_t holding) const {
  // A writer learns it is over only after its write: it holds back from
  // the small room at half of what holding little allows, so that its
  // last write, up to that half, leaves it within it.
  return WholeFor(reserved, holding <= b_.small_holding / 2 ? holding : std::max(holding, b_.small_holding + 1));
}

Shares::Met Shares::Fits(bool reserved, size_t holding, size_t n) const {
  const size_t per_owner = OwnerBound(reserved);
  // Capping `n` lets an oversized take through alone: with a bound of 40, a take of 500 passes at
  // a holding of 0 (40) and fails at 1 (41). This bound is tested first, so a take that breaks
  // both reports kOwner.
  if (per_owner > 0 && holding + std::min(n, per_owner) > per_owner) return Met::kOwner;
  // WholeFor answers 0 for an unbounded pool, which the test below would read as no room.
  if (b_.total == 0) return Met::kNone;
  // The take itself counts: with a small holding of 8, an owner at 5 that takes 4 is no longer
  // small.
  const size_t whole = WholeFor(reserved, holding + n);
  return UsedFor(reserved) + std::min(n, whole) <= whole ? Met::kNone : Met::kWhole;
}

bool Shares::Roomy(bool reserved, size_t holding) const {
  if (b_.total > 0) {
    const size_t whole = WholeForWriter(reserved, holding);
    // A whole of 680 has a margin of 85, so room is back at 595. Bounds under 8 have no margin, as
    // the division gives 0.
    if (UsedFor(reserved) > whole - whole / 8) return false;
  }
  const size_t per_owner = OwnerBound(reserved);
  return per_owner == 0 || holding <= per_owner - per_owner / 8;
}

bool Shares::OverLocked(bool reserved, size_t holding) const {
  if (b_.total > 0 && UsedFor(reserved) > WholeForWriter(reserved, holding)) return true;
  const size_t per_owner = OwnerBound(reserved);
  // Exactly at the bound is not over: with a bound of 100 an owner is over from 101, but Roomy
  // only from 88 down.
  return per_owner > 0 && holding > per_owner;
}

std::vector<std::function<void()>> Shares::Woken() {
  // One at a time, oldest first: the one woken takes its room before the
  // next looks, so writers woken together never fill it past the bound.
  std::vector<std::function<void()>> out;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->holder.expired()) {
      Unref(it->e);
      it = waiters_.erase(it);
    } else if (it->need > 0 ? Fits(it->reserved, it->e->second.held, it->need) == Met::kNone
                            : Roomy(it->reserved, it->e->second.held)) {
      out.push_back(std::move(it->wake));
      Unref(it->e);
      waiters_.erase(it);
      break;
    } else {
      // A waiter whose owner is still full keeps its place and does not block those behind it.
      ++it;
    }
  }
  return out;
}

bool Shares::AwaitRoom(const ShareOwner& owner, std::chrono::milliseconds wait) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) {
    // Looked up anew at each test: no reference is held here, so the entry may come or go during
    // the wait. Nothing is taken either, so a later take can still be refused.
    auto it = owners_.find(owner.name);
    return Fits(owner.reserved, it == owners_.end() ? 0 : it->second.held, 1) == Met::kNone;
  });
}

size_t Shares::held() const {
  base::MutexLock lock(mu_);
  return used_;
}

size_t Shares::held_by(std::string_view name) const {
  base::MutexLock lock(mu_);
  auto it = owners_.find(name);
  return it == owners_.end() ? 0 : it->second.held;
}

}  // namespace unicorv::base
