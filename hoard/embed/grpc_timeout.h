// A call's "grpc-timeout" as both ways of serving a call read it: served in
// the process and relayed to the gRPC server.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace unicorv::hoard::embed {

// At most eight digits and a unit ("H", "M", "S", "m", "u", "n"); nullopt
// when malformed. A value past what nanoseconds hold (from "2562048H" up)
// is the largest they hold, never a wrapped one.
std::optional<std::chrono::nanoseconds> ParseGRPCTimeout(std::string_view v);

// Whether a time-out gives the call a deadline: one too far away to matter
// (past a year) is none, as the gRPC server takes it.
bool TimeoutBounds(std::chrono::nanoseconds t);

}  // namespace unicorv::hoard::embed
