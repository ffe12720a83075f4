// Probe execution: a container's liveness or readiness probe run once, with
// up to 3 attempts while it cannot be run, turned into a probe result, with
// a log line and, on failure, a warning event "Unhealthy" on the container.
//
// An exec probe runs its command in the container through the command
// runner with the probe's time-out, and never waits past that time-out: a
// command still running then fails the probe with the time-out (and is
// ended by the runner), so a worker never blocks on a hung command.
//
// Thread safety: one prober serves every worker at once; it keeps no state
// between calls.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/prober/results/results_manager.h"
#include "pkg/probe/exec/exec.h"
#include "pkg/probe/http/http.h"
#include "pkg/probe/tcp/tcp.h"

namespace unicorv::pkg::corvlet::prober {

namespace v1 = ::unicorv::pkg::api::v1;
namespace container = ::unicorv::pkg::corvlet::container;

enum class ProbeType : int { kLiveness = 0, kReadiness = 1 };
// "Liveness", "Readiness", or "UNKNOWN" for any other value.
std::string ProbeTypeText(ProbeType t);

inline constexpr int kMaxProbeRetries = 3;

struct ProbeOutcome {
  results::Result result = results::Result::kFailure;
  base::Status error;  // the probe could not be run: no verdict
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeOutcome Probe(ProbeType type, const v1::Pod& pod, const v1::PodStatus& status,
                             const v1::Container& container, const container::ContainerID& id) = 0;
};

struct ProberDeps {
  // Must outlive every exec probe it runs (a timed-out one finishes in the
  // background).
  std::shared_ptr<container::ContainerCommandRunner> runner;
  std::shared_ptr<const container::RefManager> refs;                   // null: no events
  std::shared_ptr<client::tools::record::EventRecorder> recorder;      // null: no events
  // Null: the real ones.
  std::shared_ptr<probe::exec::ExecProber> exec;
  std::shared_ptr<probe::http::HTTPProber> http;
  std::shared_ptr<probe::tcp::TCPProber> tcp;
};

std::unique_ptr<Prober> NewProber(ProberDeps deps);

// The port of an HTTP or TCP action: an integer, the containerPort of the
// container's port of that name, or the text as a decimal number; 1 to 65535.
base::Result<int> ResolvePort(const v1::IntOrString& port, const v1::Container& container);

}  // namespace unicorv::pkg::corvlet::prober
