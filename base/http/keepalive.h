// TCP keep-alive on a connected socket, for the clients and servers that set it.
#pragma once

#include <chrono>

#include "base/status.h"

namespace unicorv::base::http {

// Keep-alive probes after `period` of silence, and every `period` after.
base::Status SetKeepAlive(int fd, std::chrono::seconds period);

}  // namespace unicorv::base::http
