// The batch/v1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/batch/v1/types.h"
#include "pkg/apis/batch/v1/register.h"
#include "client/listers/batch/v1/expansion.h"

namespace unicorv::client::listers::batch::v1 {

namespace api = ::unicorv::pkg::apis::batch::v1;


}  // namespace unicorv::client::listers::batch::v1
