#include "server/admission/handler.h"

#include <algorithm>

namespace unicorv::server::admission {

Handler::Handler(std::initializer_list<Operation> ops, base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()) {
  for (Operation op : ops) ops_ |= Bit(op);
}

bool Handler::WaitForReady(const request::Context& ctx) const {
  if (!ready_) return true;
  const auto deadline = clock_->SteadyNow() + kReadyTimeout;
  for (;;) {
    if (ready_()) return true;
    const auto left = deadline - clock_->SteadyNow();
    if (left <= base::clock::Duration::zero()) break;
    // Past the deadline (or once the request ended) the function gets one
    // last word.
    if (!clock_->Sleep(std::min<base::clock::Duration>(kReadyPollInterval, left), ctx.Done())) break;
  }
  return ready_();
}

}  // namespace unicorv::server::admission
