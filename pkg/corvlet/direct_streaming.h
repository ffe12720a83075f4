// Exec, attach and port forwarding of a runtime that streams by itself (the
// app-container runtime), served on the agent's own routes: the request is
// upgraded here and its streams are joined to the runtime's calls.
//
// A session that only waits holds no handler: it keeps the request's place
// in the stream limits and goes on after its handler returned, the
// runtime's calls on threads of the session's own.
//
// Thread safety: the handlers run on the request's thread, any number at
// once, and the runtime's calls on other threads; the runtime and the
// lookups must allow that.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/server/server.h"

namespace unicorv::pkg::corvlet {

struct DirectStreamingTargets {
  // The running container of a pod (by full name, else by UID) and name;
  // null when the pod runs none of that name.
  std::function<base::Result<container::ContainerPtr>(const std::string& pod_full_name, const std::string& uid,
                                                      const std::string& container)>
      container;
  // The running pod by full name (else UID); empty when not running.
  std::function<base::Result<container::Pod>(const std::string& pod_full_name, const std::string& uid)> pod;
};

// `rt` outlives the handlers.
server::DirectStreaming NewDirectStreaming(container::DirectStreamingRuntime& rt, DirectStreamingTargets targets,
                                           std::chrono::milliseconds idle_timeout);

}  // namespace unicorv::pkg::corvlet
