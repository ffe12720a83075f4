// The autoscaling/v2alpha1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/autoscaling/v2alpha1/register.h"

namespace unicorv::client::listers::autoscaling::v2alpha1 {

namespace api = ::unicorv::pkg::apis::autoscaling;

using HorizontalPodAutoscalerNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::HorizontalPodAutoscaler>;
class HorizontalPodAutoscalerLister : public NamespacedLister<api::HorizontalPodAutoscaler> {
 public:
  using NamespacedLister::NamespacedLister;
  HorizontalPodAutoscalerNamespaceLister HorizontalPodAutoscalers(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::autoscaling::v2alpha1
