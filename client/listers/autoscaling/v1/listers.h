// The autoscaling/v1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/autoscaling/v1/types.h"
#include "pkg/apis/autoscaling/v1/register.h"

namespace unicorv::client::listers::autoscaling::v1 {

namespace api = ::unicorv::pkg::apis::autoscaling::v1;

using HorizontalPodAutoscalerNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::HorizontalPodAutoscaler>;
class HorizontalPodAutoscalerLister : public NamespacedLister<api::HorizontalPodAutoscaler> {
 public:
  using NamespacedLister::NamespacedLister;
  HorizontalPodAutoscalerNamespaceLister HorizontalPodAutoscalers(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::autoscaling::v1
