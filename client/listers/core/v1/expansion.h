// The core listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::listers::core::v1 {

using NodeConditionPredicate = NodeConditionPredicateFor<::unicorv::pkg::api::v1::Node>;
using NodeLister = NodeListerFor<::unicorv::pkg::api::v1::Node>;
using ReplicationControllerLister = ReplicationControllerListerFor<::unicorv::pkg::api::v1::ReplicationController>;
using ReplicationControllerNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::api::v1::ReplicationController>;
using ServiceLister = ServiceListerFor<::unicorv::pkg::api::v1::Service>;
using ServiceNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::api::v1::Service>;

}  // namespace unicorv::client::listers::core::v1
