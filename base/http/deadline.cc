/*
 * Runs a client call under a time limit by merging two reasons to stop, the caller's cancel and a
 * timer, into the one stop token the client sees. A second stop source remembers whether the timer
 * fired, which decides the error returned.
 */
#include "base/http/deadline.h"

namespace unicorv::base::http {

base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout) {
  return DoWithin(client, url, std::move(req), timeout, {}, base::clock::RealClock::Get());
}

base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout,
                                std::stop_token cancel, base::clock::Clock& clock) {
  if (timeout <= std::chrono::nanoseconds(0)) return client.Do(url, std::move(req), std::move(cancel));
  std::stop_source stop;
  std::stop_callback forward(cancel, [&stop] { stop.request_stop(); });
  // The timer only requests the stop; the client's cancellation closes the
  // connection, which ends the call.
  std::stop_source late;
  auto timer = clock.AfterFunc(std::chrono::duration_cast<base::clock::Duration>(timeout), [&stop, late]() mutable {
    // Marked before the call is stopped, so a call that fails because of the timer finds the mark
    // already set.
    late.request_stop();
    stop.request_stop();
  });
  auto res = client.Do(url, std::move(req), stop.get_token());
  timer->Stop();
  // An answer that arrived whole is kept even if the timer fired meanwhile.
  if (!res.ok() && late.stop_requested()) {
    return base::DeadlineExceeded(std::string(url) + ": no answer within the time-out");
  }
  return res;
}

}  // namespace unicorv::base::http
