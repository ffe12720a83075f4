// Several backends as one: every event goes to each, in order.
#pragma once

#include <vector>

#include "server/audit/sink.h"

namespace unicorv::server::audit {

// One backend is returned itself. Run starts every member on a thread of
// its own and answers the aggregate of their errors once all returned.
BackendPtr Union(std::vector<BackendPtr> backends);

}  // namespace unicorv::server::audit
