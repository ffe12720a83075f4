// The apps/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/apps/v1beta1/types.h"
#include "pkg/apis/apps/v1beta1/register.h"
#include "client/listers/apps/v1beta1/expansion.h"

namespace unicorv::client::listers::apps::v1beta1 {

namespace api = ::unicorv::pkg::apis::apps::v1beta1;

using ControllerRevisionNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::ControllerRevision>;
class ControllerRevisionLister : public NamespacedLister<api::ControllerRevision> {
 public:
  using NamespacedLister::NamespacedLister;
  ControllerRevisionNamespaceLister ControllerRevisions(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using DeploymentNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Deployment>;
class DeploymentLister : public NamespacedLister<api::Deployment> {
 public:
  using NamespacedLister::NamespacedLister;
  DeploymentNamespaceLister Deployments(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::apps::v1beta1
