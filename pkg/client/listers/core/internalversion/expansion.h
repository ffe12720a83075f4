// The internal core listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::client::listers::core::internalversion {

using NodeLister = ::unicorv::client::listers::NodeListerFor<::unicorv::pkg::api::Node>;
using ReplicationControllerLister = ::unicorv::client::listers::ReplicationControllerListerFor<::unicorv::pkg::api::ReplicationController>;
using ServiceLister = ::unicorv::client::listers::ServiceListerFor<::unicorv::pkg::api::Service>;

}  // namespace unicorv::pkg::client::listers::core::internalversion
