// The internal apps listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/apps/types.h"

namespace unicorv::pkg::client::listers::apps::internalversion {

using StatefulSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::apps::StatefulSet>;
using StatefulSetLister = ::unicorv::client::listers::StatefulSetListerFor<::unicorv::pkg::apis::apps::StatefulSet>;

}  // namespace unicorv::pkg::client::listers::apps::internalversion
