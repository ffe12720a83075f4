// The autoscaling/v1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/autoscaling/v1/listers.h"

namespace unicorv::client::informers::autoscaling::v1 {

namespace api = ::unicorv::pkg::apis::autoscaling::v1;
namespace listers = ::unicorv::client::listers::autoscaling::v1;

using HorizontalPodAutoscalerInformer = TypedInformer<api::HorizontalPodAutoscaler, listers::HorizontalPodAutoscalerLister>;

// Both the objects and the listers are the v1 types, so this informer is a different type from the
// one of the same name in v2alpha1.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  HorizontalPodAutoscalerInformer HorizontalPodAutoscalers() const {
    // The creator asks for AutoscalingV1; the group and resource name beside it carry no version.
    return {f_, NewInformer<api::HorizontalPodAutoscaler>([](const corvane::Clientset& cs) { return cs.AutoscalingV1()->HorizontalPodAutoscalers(""); }),
            {::unicorv::pkg::apis::autoscaling::v1::SchemeGroupVersion().Group, "horizontalpodautoscaler"}};
  }
};

}  // namespace unicorv::client::informers::autoscaling::v1
