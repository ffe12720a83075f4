// The base that plugins embed for their operation set and their readiness
// wait.
#pragma once

#include <functional>
#include <initializer_list>

#include "base/clock/clock.h"
#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

// True once the plugin's data source (as a rule an informer's cache) synced.
// Called from request threads.
using ReadyFunc = std::function<bool()>;

// How long WaitForReady waits at most, and how often it asks.
inline constexpr base::clock::Duration kReadyTimeout = std::chrono::seconds(10);
inline constexpr base::clock::Duration kReadyPollInterval = std::chrono::milliseconds(100);

class Handler {
 public:
  explicit Handler(std::initializer_list<Operation> ops, base::clock::Clock* clock = nullptr);

  bool Handles(Operation op) const { return (ops_ & Bit(op)) != 0; }
  // Replaces any earlier function. Call before serving.
  void SetReadyFunc(ReadyFunc f) { ready_ = std::move(f); }
  // True at once without a ready function; otherwise asks it every 100 ms
  // for up to 10 s (or until ctx ends) and answers its last word.
  bool WaitForReady(const request::Context& ctx) const;

 private:
  static unsigned Bit(Operation op) { return 1u << static_cast<unsigned>(op); }

  unsigned ops_ = 0;
  ReadyFunc ready_;
  base::clock::Clock* clock_;
};

}  // namespace unicorv::server::admission
