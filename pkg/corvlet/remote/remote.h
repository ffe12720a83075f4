// The node agent's end of the container runtime interface: runtime and
// image clients over gRPC on a local unix socket. Each call has a deadline
// (the request time-out; twice it for RunPodSandbox, plus the grace for
// StopContainer, or the time-out alone when that sum is not positive; the
// caller's own for ExecSync, none for PullImage but the stop given to the
// image client; a request time-out given
// that is not positive is 2 min), checks
// the answer and returns the gRPC error as "rpc error: code = %d desc = %s".
//
// Thread safety: any number of threads; each client owns one connection
// that multiplexes the calls.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/services.h"

namespace unicorv::pkg::corvlet::remote {

base::Result<std::unique_ptr<apis::cri::RuntimeService>> NewRemoteRuntimeService(const std::string& endpoint,
                                                                                 std::chrono::nanoseconds timeout);
// A pull has no deadline of its own; it ends when `cancel` is requested
// (the runtime's stop), so no pull holds its caller past that.
base::Result<std::unique_ptr<apis::cri::ImageManagerService>> NewRemoteImageService(const std::string& endpoint,
                                                                                    std::chrono::nanoseconds timeout,
                                                                                    std::stop_token cancel = {});

}  // namespace unicorv::pkg::corvlet::remote
