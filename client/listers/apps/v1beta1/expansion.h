// The apps listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::client::listers::apps::v1beta1 {

using StatefulSetLister = StatefulSetListerFor<::unicorv::pkg::apis::apps::v1beta1::StatefulSet>;
using StatefulSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::apps::v1beta1::StatefulSet>;

}  // namespace unicorv::client::listers::apps::v1beta1
