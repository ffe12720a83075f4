// The internal core listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::client::listers::core::internalversion {

using NodeLister = ::unicorv::client::listers::NodeListerFor<::unicorv::pkg::api::Node>;
using ReplicationControllerNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::api::ReplicationController>;
using ReplicationControllerLister = ::unicorv::client::listers::ReplicationControllerListerFor<::unicorv::pkg::api::ReplicationController>;
using ServiceNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::api::Service>;
using ServiceLister = ::unicorv::client::listers::ServiceListerFor<::unicorv::pkg::api::Service>;

}  // namespace unicorv::pkg::client::listers::core::internalversion
