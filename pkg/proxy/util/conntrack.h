// Removing connection-tracking entries through the host's conntrack tool,
// so UDP flows do not stick to service addresses or endpoints that are gone.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::proxy::util {

namespace uexec = ::unicorv::pkg::util::exec;

inline constexpr const char* kConntrackProgram = "conntrack";
// The tool's answer when nothing matched; not a failure for callers.
inline constexpr const char* kNoConnectionToDelete = "0 flow entries have been deleted";
// A deletion that found nothing to delete.
inline constexpr base::ErrorKind kErrNoConnectionToDelete{base::Code::kNotFound, "conntrack: no entry to delete"};

// Runs `program` (found through PATH) once with `args`; a run that matched
// nothing is kErrNoConnectionToDelete.
base::Status ExecConntrackTool(uexec::Interface& ex, const std::vector<std::string>& args,
                               const std::string& program = kConntrackProgram);

// Deletes the UDP entries addressed to each IP; failures are logged.
void DeleteServiceConnections(uexec::Interface& ex, const std::vector<std::string>& ips,
                              const std::string& program = kConntrackProgram);

}  // namespace unicorv::pkg::proxy::util
