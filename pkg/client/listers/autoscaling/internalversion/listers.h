// The internal autoscaling listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::client::listers::autoscaling::internalversion {

namespace api = ::unicorv::pkg::apis::autoscaling;
namespace listers = ::unicorv::client::listers;

using HorizontalPodAutoscalerNamespaceLister = listers::NamespaceLister<api::HorizontalPodAutoscaler>;
// Adds a kind-specific name on top of the generic namespaced lister and no data of its own, so all
// state lives in the base class.
class HorizontalPodAutoscalerLister : public listers::NamespacedLister<api::HorizontalPodAutoscaler> {
 public:
  using NamespacedLister::NamespacedLister;
  // Returns the narrowed lister by value; this lister is const and stays usable for other
  // namespaces.
  HorizontalPodAutoscalerNamespaceLister HorizontalPodAutoscalers(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::autoscaling::internalversion
