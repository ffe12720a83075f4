// The configuration managers of the admission plugins that take their
// configuration from API objects: a poller reads and merges the objects
// once a second in the background and hands out the latest merged object.
// It hides short outages (the last good configuration stays in use until
// five reads in a row failed) and start-up (for the first 5 s a caller
// waits up to four intervals for the first good read).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::admission::configuration {

using Error = machinery::util::errors::Error;

// Returned by identity: base::Is(*err.status(), kErrNotReady).
inline constexpr base::ErrorKind kErrNotReady{base::Code::kUnavailable, "configuration is not ready"};
inline constexpr base::ErrorKind kErrDisabled{base::Code::kUnavailable, "disabled"};

struct PollerOptions {
  base::clock::Duration interval = std::chrono::seconds(1);
  int failure_threshold = 5;
  int bootstrap_retries = 5;
  base::clock::Duration bootstrap_grace_period = std::chrono::seconds(5);
  base::clock::Clock* clock = nullptr;  // null: real
};

template <typename T>
struct Configured {
  std::shared_ptr<const T> config;  // null with an error
  Error err;
};

// Polls `get` (reads and merges; the merged object is replaced, never
// changed in place).
class Poller {
 public:
  using GetFunc = std::function<Configured<void>()>;

  explicit Poller(GetFunc get, PollerOptions opts = {});
  ~Poller();

  // Starts the polling thread (a read at once, then `interval` after each
  // read ends) and returns; it ends with `stop` or with the poller.
  void Run(std::stop_token stop);
  // One polling step.
  void Sync();
  // The latest merged configuration, or the last read error (the not-ready
  // error when none), waiting during start-up.
  Configured<void> Configuration();

 private:
  const GetFunc get_;
  const PollerOptions opts_;
  base::clock::Clock* const clock_;
  int failures_ = 0;  // polling thread only

  std::once_flag grace_once_;
  std::unique_ptr<base::clock::Timer> grace_timer_;

  base::SharedMutex mu_;
  bool bootstrapped_ GUARDED_BY(mu_) = false;
  bool ready_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const void> merged_ GUARDED_BY(mu_);
  Error last_err_ GUARDED_BY(mu_);

  std::jthread thread_;
};

}  // namespace unicorv::server::admission::configuration
