#include "base/http/deadline.h"

#include <stop_token>

#include "base/clock/clock.h"

namespace unicorv::base::http {

base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds(0)) return client.Do(url, std::move(req));
  std::stop_source stop;
  // The timer only requests the stop; the client's cancellation closes the
  // connection, which ends the call.
  auto timer = base::clock::RealClock::Get().AfterFunc(timeout, [&stop] { stop.request_stop(); });
  auto res = client.Do(url, std::move(req), stop.get_token());
  timer->Stop();
  if (!res.ok() && stop.stop_requested()) {
    return base::DeadlineExceeded(std::string(url) + ": no answer within the time-out");
  }
  return res;
}

}  // namespace unicorv::base::http
