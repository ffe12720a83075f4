// Duration text as the providers' configuration files write it: signed
// decimal numbers, each with an optional fraction and a unit (ns, us or
// µs, ms, s, m, h), such as "5s" or "1m30s"; "0" alone is allowed.
#pragma once

#include <chrono>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider {

base::Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

}  // namespace unicorv::pkg::cloudprovider
