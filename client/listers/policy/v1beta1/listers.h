// The policy/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/policy/types.h"
#include "pkg/apis/policy/v1beta1/register.h"
#include "client/listers/policy/v1beta1/expansion.h"

namespace unicorv::client::listers::policy::v1beta1 {

namespace api = ::unicorv::pkg::apis::policy;


}  // namespace unicorv::client::listers::policy::v1beta1
