// A minimal client of the container engine's HTTP API over its unix socket,
// for tests that drive a test bed's engine by hand. The node's real engine
// client is the runtime's; this one sends one request per connection.
//
// Thread safety: free functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::base::testing::nodebed {

class Engine;

struct EngineResponse {
  int status = 0;
  std::string body;  // de-chunked
};

// One request to the engine at `socket`; `body` is sent as JSON when not
// empty. An error only when no answer came within `timeout`.
base::Result<EngineResponse> EngineRequest(const std::string& socket, std::string_view method,
                                           std::string_view target, std::string_view body = "",
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Splits the engine's multiplexed stream (an 8-byte header per frame: stream
// 1 or 2, three zero bytes, the big-endian length) into standard output and
// error; a truncated frame is an error.
struct Demuxed {
  std::string out;
  std::string err;
};
base::Result<Demuxed> Demux(std::string_view stream);

struct ContainerRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Creates, starts and waits for a container of `image` (the engine's busybox
// when empty) running `cmd` without network, reads its output and removes
// it. `host_config` is extra JSON members of HostConfig ("\"OomScoreAdj\":5").
base::Result<ContainerRun> RunContainer(const Engine& engine, const std::vector<std::string>& cmd,
                                        std::string image = "", std::string_view host_config = "");

}  // namespace unicorv::base::testing::nodebed
