// Runs a whole pass again when it ends in a conflict: 4 tries, 10 ms before
// the second, growing fivefold, each pause lengthened by up to 10 %.
#pragma once

#include <functional>

#include "base/clock/clock.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::registry::core::rangeallocation {

using Error = ::unicorv::machinery::util::errors::Error;

Error RetryOnConflict(const std::function<Error()>& fn, base::clock::Clock& clk = base::clock::RealClock::Get());

}  // namespace unicorv::pkg::registry::core::rangeallocation
