// TCP keep-alive for the connections a listener accepts.
#pragma once

#include <chrono>

#include "base/status.h"

namespace unicorv::server::server {

// The secure listener's keep-alive period: a peer that vanished without a
// word has its connection closed after a few periods.
inline constexpr std::chrono::seconds kServingKeepAlivePeriod{180};

// Switches TCP keep-alive on for every connection the listening socket `fd`
// accepts from now on (accepted sockets inherit it), probing after `period`
// of silence and every `period` after that.
base::Status KeepAliveAccepted(int fd, std::chrono::seconds period);

}  // namespace unicorv::server::server
