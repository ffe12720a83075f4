#include "server/endpoints/request/later_watch.h"

#include <algorithm>
#include <vector>

#include "server/endpoints/request/thread_watch.h"

namespace unicorv::server::endpoints::request {

LaterWatch& LaterWatch::Get() {
  static auto* w = new LaterWatch();  // kept for the process's life: the clock's thread may call it at exit
  return *w;
}

LaterWatch::At LaterWatch::Add(base::clock::SteadyTime due, Fn fn) {
  At at;
  uint64_t gen;
  {
    base::MutexLock lock(mu_);
    at = At{due, next_id_++};
    entries_.emplace(std::make_pair(due, at.id), std::move(fn));
    if (timer_at_ && *timer_at_ <= due) return at;
    timer_at_ = due;
    gen = ++gen_;
  }
  Arm(gen, due);
  return at;
}

bool LaterWatch::Remove(At& at) {
  if (!at) return false;
  bool armed;
  {
    base::MutexLock lock(mu_);
    armed = entries_.erase(std::make_pair(at.due, at.id)) > 0;
  }
  at = At{};
  return armed;
}

size_t LaterWatch::Size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

void LaterWatch::Arm(uint64_t gen, base::clock::SteadyTime due) {
  base::clock::Clock& clock = base::clock::RealClock::Get();
  base::MutexLock arm(arm_mu_);
  {
    base::MutexLock lock(mu_);
    if (gen != gen_) return;  // a later arming is on its way
  }
  timer_ = clock.AfterFunc(std::max(due - clock.SteadyNow(), base::clock::SteadyTime::duration(1)),
                           [this, gen] { Fired(gen); });
}

void LaterWatch::Fired(uint64_t gen) {
  std::vector<Fn> due;
  bool again = false;
  uint64_t next_gen = 0;
  base::clock::SteadyTime next{};
  {
    base::MutexLock lock(mu_);
    if (gen != gen_) return;  // an earlier arming's: a later one watches
    timer_at_.reset();
    const auto now = base::clock::RealClock::Get().SteadyNow();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) {
      next = entries_.begin()->first.first;
      timer_at_ = next;
      next_gen = ++gen_;
      again = true;
    }
  }
  for (const Fn& fn : due) (*fn)();
  if (again && !DeadlinePool().TrySubmit([this, next_gen, next] { Arm(next_gen, next); })) {
    // Refused only when thousands time out at once: the next deadline
    // added arms it.
    base::MutexLock lock(mu_);
    if (gen_ == next_gen) timer_at_.reset();
  }
}

}  // namespace unicorv::server::endpoints::request
