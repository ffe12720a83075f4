// The APIService lister over its informer's cache.
#pragma once

#include "aggregator/apis/apiregistration/types.h"
#include "client/listers/lister.h"

namespace unicorv::aggregator::client::listers {

using APIServiceLister = ::unicorv::client::listers::Lister<::unicorv::aggregator::apis::apiregistration::APIService>;

}  // namespace unicorv::aggregator::client::listers
