// The component supervisor: every server component of the process is a named
// run function inside a restart loop, each run on a thread of the shared
// loop pool and each pause a clock timer; the components are started one at
// a time in registration order (each waits for the previous one to be ready)
// and stopped in reverse order, each within the stop's deadline.
//
// Thread safety: a Servers list is filled during set-up on the main thread and
// only read afterwards; a component's service calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/service.h"
#include "base/status.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::pkg::unicorv {

// A component's readiness test; true means ready.
using HealthCheck = std::function<bool()>;

// The run function of a component. It should return when `stop` is requested;
// the loop checks the stop signal only between runs.
using RunFunc = std::function<base::Status(std::stop_token stop)>;

// A supervised component: a named service with a readiness test. Start
// returns once the component runs (its readiness comes later).
class Server : public base::Service {
 public:
  virtual const std::string& Name() const = 0;
  virtual bool Ready() = 0;
};

// A HealthCheck that is always ready.
HealthCheck Noop();

// Writes `line` and a line end to `out`, which the components' exit lines
// share.
void WriteLine(std::ostream& out, std::string_view line);

// "\n" + text + "\n".
std::string Pad(std::string_view text);

// The pause before a component's next run. A component that keeps ending
// at once (a missing setting, a port in use) would otherwise be restarted
// five times a second for ever: after a few quick exits in a row the pause
// doubles with each further one, up to a cap, and a run that stayed up a
// while starts the count again.
class RestartBackoff {
 public:
  static constexpr int kQuickExitsAtTheInterval = 3;
  static constexpr base::clock::Duration kStayedUp = std::chrono::seconds(10);
  static constexpr base::clock::Duration kCap = std::chrono::seconds(30);

  explicit RestartBackoff(base::clock::Duration interval) : interval_(interval) {}
  // The pause after a run that lasted `ran`.
  base::clock::Duration Next(base::clock::Duration ran);

 private:
  const base::clock::Duration interval_;
  int quick_exits_ = 0;  // in a row
};

// The restart loop: until `stop` is requested, runs `run`, writes its exit line
// to `out` and pauses as `RestartBackoff` says, from `interval` (woken early by
// a stop request). Run lengths and pauses are measured on `clock`.
void Until(const RunFunc& run, std::ostream& out, const std::string& name,
           std::chrono::milliseconds interval, std::stop_token stop,
           base::clock::Clock& clock = base::clock::RealClock::Get());

// A run function in the restart loop: each run on a thread of the shared
// loop pool, each pause a timer of `clock` (no thread while it waits). Its
// stop waits for the current run to return.
class SimpleServer final : public Server {
 public:
  SimpleServer(std::string name, std::chrono::milliseconds interval, RunFunc run, HealthCheck ready,
               std::ostream& out, base::clock::Clock& clock = base::clock::RealClock::Get());
  ~SimpleServer() override;

  const std::string& Name() const override { return name_; }
  bool Ready() override { return ready_(); }

 protected:
  base::Status OnStart() override;
  base::Status OnStop() override;

 private:
  const std::string name_;
  const std::chrono::milliseconds interval_;
  const RunFunc run_;
  const HealthCheck ready_;
  std::ostream& out_;
  base::clock::Clock& clock_;
  // The loop's: one run at a time, and the pause asked right after it.
  RestartBackoff backoff_;
  base::clock::Duration pause_{0};
  std::unique_ptr<hoard::pkg::wait::Periodic> loop_;
};

class Servers {
 public:
  void Add(std::unique_ptr<Server> server) { servers_.push_back(std::move(server)); }
  base::Result<Server*> Get(const std::string& name) const;
  base::Status Start(const std::string& name) const;
  // Stops the component and waits for it until `deadline`.
  base::Status Stop(const std::string& name,
                    base::Service::Clock::time_point deadline = base::Service::Clock::time_point::max()) const;

  // Starts each component in order and polls its readiness once a second
  // until it is ready, printing the progress lines. Returns false when
  // `abort` was requested before every component became ready, or when a
  // component failed to start.
  bool StartAll(std::ostream& out, std::stop_token abort,
                std::chrono::milliseconds poll = std::chrono::seconds(1)) const;
  // Raises every component's stop signal, last registered first, then
  // waits for each until the one `deadline`: they stop side by side. One
  // that does not stop in time is reported and the rest are waited for all
  // the same. Answers the first failure.
  base::Status StopAll(std::ostream& out, base::Service::Clock::time_point deadline) const;

  size_t size() const { return servers_.size(); }

 private:
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace unicorv::pkg::unicorv
