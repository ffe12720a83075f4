#include "hoard/hoardserver/token_waits.h"

#include <atomic>
#include <optional>

#include "base/clock/task_thread.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "hoard/hoardserver/clock_deadline.h"

namespace unicorv::hoard::hoardserver {
namespace {

// Where a wait's end goes when the delivery pool takes no more: it never
// refuses, and it lives as long as the process.
base::clock::TaskThread& EndThread() {
  static auto* t = new base::clock::TaskThread();
  return *t;
}

// Runs `fn` on another thread: a wait ends from under the apply stage's,
// the clock's or a canceller's locks.
void Post(std::function<void()> fn) {
  if (base::DeliveryPool().TrySubmit(fn)) return;
  EndThread().Post(std::move(fn));
}

}  // namespace

// One wait: kept by itself until it ends, whichever of its ends comes first.
class TokenWaits::Waiter final : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(base::Shares::Charge place, std::function<void(bool)> done)
      : place_(std::move(place)), done_(std::move(done)) {}

  void Start(pkg::wait::Notifier<>& reached, base::clock::Clock& clock, base::clock::SteadyTime deadline,
             const std::vector<std::stop_token>& ends) {
    std::weak_ptr<Waiter> weak = weak_from_this();
    auto end = [weak](bool ok) {
      Post([weak, ok] {
        if (auto w = weak.lock()) w->End(ok);
      });
    };
    {
      base::MutexLock l(mu_);
      self_ = shared_from_this();
      const auto left = deadline - clock.SteadyNow();
      timer_ = clock.AfterFunc(std::max(left, base::clock::Duration::zero()), [end] { end(false); });
      on_end_.reserve(ends.size());
      for (const auto& e : ends) on_end_.push_back(std::make_unique<Callback>(e, [end] { end(false); }));
    }
    // No reference to the notifier here: one that never delivers would keep it.
    reached.Subscribe([end](const std::optional<std::monostate>&) { end(true); });
  }

 private:
  void End(bool ok) {
    std::function<void(bool)> done;
    std::unique_ptr<base::clock::Timer> timer;
    std::shared_ptr<Waiter> self;
    {
      base::MutexLock l(mu_);
      if (!self_) return;  // ended already
      self = std::move(self_);
      done = std::move(done_);
      timer = std::move(timer_);
      on_end_.clear();
      place_ = base::Shares::Charge();
    }
    if (timer) timer->Stop();
    done(ok);
  }

  using Callback = std::stop_callback<std::function<void()>>;
  base::Mutex mu_;
  base::Shares::Charge place_ GUARDED_BY(mu_);
  std::function<void(bool)> done_ GUARDED_BY(mu_);
  std::shared_ptr<Waiter> self_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Callback>> on_end_ GUARDED_BY(mu_);
};

TokenWaits::TokenWaits(pkg::wait::TimeList& applied, base::clock::Clock& clock, size_t places)
    : applied_(applied), clock_(clock), places_(base::Shares::New(base::ShareBounds::FairPool(places))) {}

void TokenWaits::WaitAsync(uint64_t index, const base::ShareOwner& owner, base::clock::SteadyTime deadline,
                           const std::vector<std::stop_token>& ends, std::function<void(bool)> done) {
  base::Shares::Charge place(places_, owner);
  if (place.TryTake(1) != base::Shares::Met::kNone) {
    return Post([done = std::move(done)] { done(false); });
  }
  auto w = std::make_shared<Waiter>(std::move(place), std::move(done));
  w->Start(*applied_.Wait(index), clock_, deadline, ends);
}

bool TokenWaits::Wait(uint64_t index, const base::ShareOwner& owner, base::clock::SteadyTime deadline,
                      const std::vector<std::stop_token>& ends) {
  base::Shares::Charge place(places_, owner);
  if (place.TryTake(1) != base::Shares::Met::kNone) return false;
  std::stop_source any;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> on_end;
  for (const auto& e : ends) {
    on_end.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(e, [&any] { any.request_stop(); }));
  }
  ClockDeadline until(clock_, deadline, any.get_token());
  return applied_.Wait(index)->Wait(until.deadline(), until.token()) == pkg::wait::Notifier<>::Outcome::kDelivered;
}

}  // namespace unicorv::hoard::hoardserver
