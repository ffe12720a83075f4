// The extensions listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::client::listers::extensions::v1beta1 {

using DaemonSetLister = DaemonSetListerFor<::unicorv::pkg::apis::extensions::v1beta1::DaemonSet>;
using DaemonSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::v1beta1::DaemonSet>;
using DeploymentLister = DeploymentListerFor<::unicorv::pkg::apis::extensions::v1beta1::Deployment>;
using DeploymentNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::v1beta1::Deployment>;
using ReplicaSetLister = ReplicaSetListerFor<::unicorv::pkg::apis::extensions::v1beta1::ReplicaSet>;
using ReplicaSetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::extensions::v1beta1::ReplicaSet>;

}  // namespace unicorv::client::listers::extensions::v1beta1
