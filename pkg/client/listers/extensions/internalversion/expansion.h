// The internal extensions listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::client::listers::extensions::internalversion {

using DaemonSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::DaemonSet>;
using DaemonSetLister = ::unicorv::client::listers::DaemonSetListerFor<::unicorv::pkg::apis::extensions::DaemonSet>;
using DeploymentNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::Deployment>;
using DeploymentLister = ::unicorv::client::listers::DeploymentListerFor<::unicorv::pkg::apis::extensions::Deployment>;
using ReplicaSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::ReplicaSet>;
using ReplicaSetLister = ::unicorv::client::listers::ReplicaSetListerFor<::unicorv::pkg::apis::extensions::ReplicaSet>;

}  // namespace unicorv::pkg::client::listers::extensions::internalversion
