// The delivery threads every in-process informer shares (base/serial_turns.h),
// under the names the cache's code uses.
#pragma once

#include "base/serial_turns.h"

namespace unicorv::client::tools::cache {

using base::DeliveryPool;
using base::SerialTurns;
using base::WaitingPool;

}  // namespace unicorv::client::tools::cache
