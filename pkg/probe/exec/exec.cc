/*
 * Runs a command once and turns its exit into a probe outcome.
 */
#include "pkg/probe/exec/exec.h"

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::probe::exec {
namespace {

class Prober : public ExecProber {
 public:
  Outcome Probe(util::exec::Cmd& cmd) override {
    util::exec::CmdOutput out = cmd.CombinedOutput();
    // Logged first, because the returns below move the bytes away.
    UNICORV_V(4)("Exec probe response: {}", base::strings::Quote(out.bytes));
    if (out.err.ok()) return {kSuccess, std::move(out.bytes), {}};
    if (out.err.exit) {
      return {out.err.exit->ExitStatus() == 0 ? kSuccess : kFailure, std::move(out.bytes), {}};
    }
    // Without an exit status there is no verdict: the output is dropped and the error returned.
    return {kUnknown, "", out.err.status};
  }
};

}  // namespace

std::unique_ptr<ExecProber> New() { return std::make_unique<Prober>(); }

}  // namespace unicorv::pkg::probe::exec
