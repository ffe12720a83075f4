/*
 * Works out how long a request waits before it is sent, from the answers its host gave earlier.
 * UpdateBackoff records an outcome under the URL's host and CalculateBackoff reads the delay back
 * under the same key. Which strategy applies is settled from two environment variables when the
 * manager is made.
 */
#include "client/rest/backoff_manager.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/strings/text.h"

namespace unicorv::client::rest {

namespace {

// A zero or negative delay returns without touching the clock, so no waiter is armed for it.
void SleepOn(base::clock::Clock* clock, Duration d) {
  if (d > Duration::zero()) clock->Sleep(d);
}

std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::nullopt;
  return base::strings::ParseDecimalInt(v);
}

// The URLs come from request building and always carry a host.
std::string Key(const Url& url) { return url.host; }

}  // namespace

Duration HeldSeconds(int64_t s) {
  // Held before the conversion to nanoseconds: the limit comes to 2305843009 seconds, so an input
  // of 10000000000 is cut to that and can still be doubled without wrapping.
  constexpr int64_t kLimit = Duration::max().count() / 4 / 1'000'000'000;
  return std::chrono::seconds(std::clamp(s, -kLimit, kLimit));
}

void NoBackoff::Sleep(Duration d) { SleepOn(clock_, d); }

Duration URLBackoff::CalculateBackoff(const Url& url) { return backoff_->Get(Key(url)); }

void URLBackoff::Sleep(Duration d) { SleepOn(backoff_->clock(), d); }

void URLBackoff::UpdateBackoff(const Url& url, const base::Status& err, int code) {
  // Returns before the reset below; a 404 falls through to it, since the server did answer.
  if (code > 499 || code == 429) {
    backoff_->Next(Key(url), backoff_->clock()->Now());
    return;
  }
  if (code > 299 || !err.ok()) {
    UNICORV_V(4)("Client is returning errors: code {}, error {}", code, err.ok() ? "<nil>" : err.message());
  }
  backoff_->Reset(Key(url));
}

void URLBackoff::Disable() {
  UNICORV_V(4)("Disabling backoff strategy");
  // With base and cap both zero no failure can raise a delay, and replacing the table drops the
  // delays already gathered.
  backoff_ = std::make_unique<util::flowcontrol::Backoff>(Duration::zero(), Duration::zero());
}

std::unique_ptr<BackoffManager> ReadExpBackoffConfig(base::clock::Clock* clock) {
  auto base = EnvInt("CORV_CLIENT_BACKOFF_BASE");
  auto dur = EnvInt("CORV_CLIENT_BACKOFF_DURATION");
  if (!base || !dur) return std::make_unique<NoBackoff>(clock);
  return std::make_unique<URLBackoff>(std::make_unique<util::flowcontrol::Backoff>(
      HeldSeconds(*base), HeldSeconds(*dur), clock));
}

}  // namespace unicorv::client::rest
