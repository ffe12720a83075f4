// The internal batch listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/batch/types.h"

namespace unicorv::pkg::client::listers::batch::internalversion {

using JobNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::batch::Job>;
using JobLister = ::unicorv::client::listers::JobListerFor<::unicorv::pkg::apis::batch::Job>;

}  // namespace unicorv::pkg::client::listers::batch::internalversion
