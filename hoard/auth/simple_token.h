// Simple tokens: opaque bearer strings "<16 letters>.<log index>" that a login
// issues and every request carries in the "token" metadata. The keeper holds
// each token's expiry (5 minutes from issue or last use) and sweeps expired
// ones once a second through a callback.
//
// Thread safety: GenSimpleTokenStem and ParseSimpleTokenIndex from any thread.
// The keeper's *Locked operations need mu() held; its sweep takes mu() and
// calls the deleter inside it, so the deleter may take only locks that rank
// after mu().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::hoard::auth {

inline constexpr std::chrono::seconds kSimpleTokenTTL{300};
inline constexpr std::chrono::seconds kSimpleTokenSweep{1};
inline constexpr size_t kSimpleTokenStemLength = 16;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// 16 letters drawn uniformly from a-z and A-Z by the cryptographic random
// source; its failure is returned.
base::Result<std::string> GenSimpleTokenStem();

// The log index of a well-formed token: exactly one full stop, then a signed
// decimal number (read as unsigned 64-bit, so a negative one wraps). None for
// anything else.
std::optional<uint64_t> ParseSimpleTokenIndex(std::string_view token);

class SimpleTokenTTLKeeper {
 public:
  using Deleter = std::function<void(const std::string& token)>;

  // Starts the sweeping thread unless run_thread is false (tests sweep with
  // SweepForTest). A null clock means the steady clock.
  SimpleTokenTTLKeeper(Deleter deleter, SteadyClock now, bool run_thread);
  // Stops the thread if Stop was not called.
  ~SimpleTokenTTLKeeper();
  SimpleTokenTTLKeeper(const SimpleTokenTTLKeeper&) = delete;
  SimpleTokenTTLKeeper& operator=(const SimpleTokenTTLKeeper&) = delete;

  // Ends the thread and forgets every expiry. Idempotent.
  void Stop();

  base::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // Expiry = now + TTL.
  void AddLocked(const std::string& token) REQUIRES(mu_);
  // As AddLocked, only for a token already known.
  void ResetLocked(const std::string& token) REQUIRES(mu_);
  void RemoveLocked(const std::string& token) REQUIRES(mu_);

  // One sweep at the clock's current time.
  void SweepForTest() { Sweep(); }

 private:
  void Run(std::stop_token stop);
  void Sweep();

  const Deleter deleter_;
  const SteadyClock now_;
  base::Mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace unicorv::hoard::auth
