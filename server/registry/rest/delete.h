// The delete hook: graceful deletion and delete preconditions.
#pragma once

#include "machinery/apis/meta/v1/types.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::rest {

struct BeforeDeleteResult {
  // The object now carries a new deletion timestamp and grace period and is
  // to be written back.
  bool graceful = false;
  // A graceful deletion is already under way; this request changes nothing.
  bool graceful_pending = false;
  Error err;
};

// Both flags false: delete at once. May change the object's deletion fields
// and the grace period in `options` (never null).
BeforeDeleteResult BeforeDelete(const RESTDeleteStrategy& strategy, const Context& ctx, runtime::Object& obj,
                                metav1::DeleteOptions* options);

}  // namespace unicorv::server::registry::rest
