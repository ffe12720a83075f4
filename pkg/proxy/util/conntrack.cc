/*
 * Runs the host's conntrack program through the exec interface and turns its exit state and output
 * into a status. The deletion loop starts one run per address and treats "nothing matched" as
 * success.
 */
#include "pkg/proxy/util/conntrack.h"

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::proxy::util {

base::Status ExecConntrackTool(uexec::Interface& ex, const std::vector<std::string>& args, const std::string& program) {
  auto path = ex.LookPath(program);
  if (!path.ok()) return base::NotFound(fmt::format("error looking for path of conntrack: {}", path.status().message()));
  auto out = ex.Command(*path, args)->CombinedOutput();
  // The text is searched only after a failed run: a successful "10 flow entries have been deleted"
  // contains the same words and must stay OK.
  if (!out.err.ok()) {
    // The tool says so only in its output; this is the one place that reads it.
    if (out.bytes.find(kNoConnectionToDelete) != std::string::npos) {
      return base::Status(kErrNoConnectionToDelete, base::strings::Quote(out.bytes));
    }
    return base::UnknownError(fmt::format("conntrack command returned: {}, error message: {}",
                                          base::strings::Quote(out.bytes), out.err.status.message()));
  }
  return base::OkStatus();
}

void DeleteServiceConnections(uexec::Interface& ex, const std::vector<std::string>& ips, const std::string& program) {
  for (const auto& ip : ips) {
    UNICORV_V(2)("Deleting connection tracking state for service IP {}", ip);
    auto st = ExecConntrackTool(ex, {"-D", "--orig-dst", ip, "-p", "udp"}, program);
    // Neither outcome ends the loop, so one failing address does not keep later ones from being
    // tried.
    if (!st.ok() && !base::Is(st, kErrNoConnectionToDelete)) {
      base::LogError("conntrack returned error: {}", st.message());
    }
  }
}

}  // namespace unicorv::pkg::proxy::util
