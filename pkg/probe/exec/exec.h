// The command prober: a command's combined output, and "success" when it
// exits with 0, "failure" (with the output) when it ran and exited
// otherwise, "unknown" (with the error) when it could not be run.
//
// Thread safety: stateless.
#pragma once

#include "pkg/probe/probe.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::probe::exec {

class ExecProber {
 public:
  virtual ~ExecProber() = default;
  virtual Outcome Probe(util::exec::Cmd& cmd) = 0;
};

std::unique_ptr<ExecProber> New();

}  // namespace unicorv::pkg::probe::exec
