// The waits of auth tokens for their log index: a token names the index of
// the login that issued it, and a member that has not applied that index
// yet cannot know the token. A request with such a token waits for the
// index, its deadline (the server's request time-out at most), its
// cancellation or the server's stop.
//
// The places are shared out by who the caller is before its token is
// known (the connection's certificate name, else its address), as
// base::ShareBounds::FairPool shares a pool: an eighth a caller, a quarter
// kept for the cluster's own clients of the store; four callers at their
// share leave room for those and one more. A wait past its caller's share
// is refused at once (the token is then refused, as a token the member
// does not know).
//
// The asynchronous form holds no thread while it waits: it answers from
// the apply stage, the deadline's timer or the cancellation, always by a
// post (to the delivery pool), never on the thread that ended it.
//
// Thread-safe. The waits outlive none of their answers' callers' needs:
// each wait keeps what it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock/clock.h"
#include "base/shares.h"
#include "hoard/pkg/wait/wait.h"

namespace unicorv::hoard::hoardserver {

class TokenWaits {
 public:
  // Places in all, shared out as above.
  static constexpr size_t kPlaces = 64;

  // `applied` is triggered with each applied index; it and `clock` outlive
  // the waits.
  TokenWaits(pkg::wait::TimeList& applied, base::clock::Clock& clock, size_t places = kPlaces);

  // Runs `done` once (by a post, on a pool's thread) with true once `index`
  // is applied, false at `deadline` (on the clock), once any of `ends` is
  // requested (the request's cancellation, the server's stop), or when
  // `owner` has no place left (then without a wait).
  void WaitAsync(uint64_t index, const base::ShareOwner& owner, base::clock::SteadyTime deadline,
                 const std::vector<std::stop_token>& ends, std::function<void(bool)> done);
  // The same on the caller's thread, for the paths that hold one anyway.
  bool Wait(uint64_t index, const base::ShareOwner& owner, base::clock::SteadyTime deadline,
            const std::vector<std::stop_token>& ends);

  const std::shared_ptr<base::Shares>& places() const { return places_; }

 private:
  class Waiter;
  pkg::wait::TimeList& applied_;
  base::clock::Clock& clock_;
  const std::shared_ptr<base::Shares> places_;
};

}  // namespace unicorv::hoard::hoardserver
