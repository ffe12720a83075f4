// Back-off managers: what a request asks before each send (the delay for the
// URL), tells after it (the outcome), and sleeps with (also the waits a
// server asks for with Retry-After).
//
// A manager serves the one request that holds it; URLBackoff's table is
// guarded by its Backoff's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/util/flowcontrol/backoff.h"
#include "machinery/util/net/url.h"

namespace unicorv::client::rest {

using base::clock::Duration;
using Url = machinery::util::net::Url;

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  virtual Duration CalculateBackoff(const Url& url) = 0;
  virtual void Sleep(Duration d) = 0;
  // `err`: why the send failed (code 0); OK when it was answered.
  virtual void UpdateBackoff(const Url& url, const base::Status& err, int code) = 0;
};

// No delays; Sleep still waits what it is given, on `clock` (null: real).
class NoBackoff final : public BackoffManager {
 public:
  explicit NoBackoff(base::clock::Clock* clock = nullptr) : clock_(clock ? clock : &base::clock::RealClock::Get()) {}
  Duration CalculateBackoff(const Url&) override { return Duration::zero(); }
  void Sleep(Duration d) override;
  void UpdateBackoff(const Url&, const base::Status&, int) override {}

 private:
  base::clock::Clock* clock_;
};

// Delays per host:port: 429 and codes above 499 grow the host's delay,
// anything else clears it.
class URLBackoff final : public BackoffManager {
 public:
  explicit URLBackoff(std::unique_ptr<util::flowcontrol::Backoff> b) : backoff_(std::move(b)) {}
  Duration CalculateBackoff(const Url& url) override;
  void Sleep(Duration d) override;
  void UpdateBackoff(const Url& url, const base::Status& err, int code) override;
  // Every later delay is 0.
  void Disable();

 private:
  std::unique_ptr<util::flowcontrol::Backoff> backoff_;
};

// Whole seconds as a delay, held to a quarter of the duration range (some
// 73 years) so that neither the conversion nor a later doubling or adding to
// a time wraps: the seconds come from the environment or from a server.
Duration HeldSeconds(int64_t s);

// From CORV_CLIENT_BACKOFF_BASE and CORV_CLIENT_BACKOFF_DURATION (whole
// seconds): a URLBackoff when both are integers, else NoBackoff. Read anew on
// every call.
std::unique_ptr<BackoffManager> ReadExpBackoffConfig(base::clock::Clock* clock = nullptr);

}  // namespace unicorv::client::rest
