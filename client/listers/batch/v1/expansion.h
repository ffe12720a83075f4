// The batch listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/batch/v1/types.h"

namespace unicorv::client::listers::batch::v1 {

using JobLister = JobListerFor<::unicorv::pkg::apis::batch::v1::Job>;
using JobNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::batch::v1::Job>;

}  // namespace unicorv::client::listers::batch::v1
