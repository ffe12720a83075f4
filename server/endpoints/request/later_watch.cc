#include "server/endpoints/request/later_watch.h"

#include <vector>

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
    gen = ArmForLocked(due);
  }
  if (gen != 0) Arm(gen, due);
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

void LaterWatch::Fired(uint64_t gen) {
  std::vector<Fn> due;
  uint64_t next_gen = 0;
  base::clock::SteadyTime next{};
  {
    base::MutexLock lock(mu_);
    if (!FiredLocked(gen)) return;  // an earlier arming's: a later one watches
    const auto now = base::clock::RealClock::Get().SteadyNow();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) {
      next = entries_.begin()->first.first;
      next_gen = ArmForLocked(next);
    }
  }
  for (const Fn& fn : due) (*fn)();
  if (next_gen != 0) ArmAgain(next_gen, next);
}

}  // namespace unicorv::server::endpoints::request
