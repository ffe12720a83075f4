// The internal policy listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/policy/types.h"
#include "pkg/client/listers/policy/internalversion/expansion.h"

namespace unicorv::pkg::client::listers::policy::internalversion {

namespace api = ::unicorv::pkg::apis::policy;
namespace listers = ::unicorv::client::listers;


}  // namespace unicorv::pkg::client::listers::policy::internalversion
