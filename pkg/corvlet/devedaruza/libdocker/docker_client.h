// The engine client over the engine's HTTP API on its unix socket, through
// the shared HTTP layer (base/http). Short requests run under the request
// time-out, long-running ones (pull, logs, attach, exec start, resizes)
// without one; every one also under the caller's CallContext. Attach and
// exec take the connection over after the upgrade and pump the streams.
// The API version is pinned to the engine's after one /version at
// construction.
//
// Thread safety: one client serves every thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

struct DockerClientOptions {
  std::string socket_path;                          // the engine's unix socket
  std::chrono::milliseconds request_timeout{0};      // 0: 119 s
  std::chrono::milliseconds image_pull_progress_deadline{60000};
  std::chrono::milliseconds progress_report_period{10000};
  base::clock::Clock* clock = nullptr;               // null: the real one
  // The API version asked for until the engine's own is pinned ("1.40");
  // empty: the unversioned paths.
  std::string api_version;
};

// Asks the engine for its version; when that fails the client stays
// unversioned (logged), and still answers.
std::shared_ptr<Interface> NewDockerClient(DockerClientOptions opts);

// Registry credentials as the "X-Registry-Auth" header carries them: their
// JSON (empty members left out, HTML characters escaped, a line feed at
// the end) in the URL-safe Base64 alphabet, padded.
base::Result<std::string> Base64EncodeAuth(const EngineAuthConfig& auth);

// The pull's progress text as the periodic log shows it at `now`: the
// sizes so far and, once the engine said when the layer started, the time
// it has left at the rate so far.
std::string FormatPullProgress(const PullMessage* m, base::clock::Time now);

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
