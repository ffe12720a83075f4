// The autoscaling/v2alpha1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/autoscaling/v2alpha1/listers.h"

namespace unicorv::client::informers::autoscaling::v2alpha1 {

namespace api = ::unicorv::pkg::apis::autoscaling;
namespace listers = ::unicorv::client::listers::autoscaling::v2alpha1;

using HorizontalPodAutoscalerInformer = TypedInformer<api::HorizontalPodAutoscaler, listers::HorizontalPodAutoscalerLister>;

// Objects use the unversioned autoscaling types, although the lister and the clientset call are
// those of v2alpha1.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  HorizontalPodAutoscalerInformer HorizontalPodAutoscalers() const {
    // The creator must stay on AutoscalingV2alpha1, because the resource name given next to it,
    // "horizontalpodautoscaler", is also the one used for v1.
    return {f_, NewInformer<api::HorizontalPodAutoscaler>([](const corvane::Clientset& cs) { return cs.AutoscalingV2alpha1()->HorizontalPodAutoscalers(""); }),
            {::unicorv::pkg::apis::autoscaling::v2alpha1::SchemeGroupVersion().Group, "horizontalpodautoscaler"}};
  }
};

}  // namespace unicorv::client::informers::autoscaling::v2alpha1
