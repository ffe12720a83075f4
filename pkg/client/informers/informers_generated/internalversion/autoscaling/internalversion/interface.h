// The internal autoscaling informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/autoscaling/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::autoscaling::internalversion {

namespace api = ::unicorv::pkg::apis::autoscaling;
namespace listers = ::unicorv::pkg::client::listers::autoscaling::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using HorizontalPodAutoscalerInformer = inf::TypedInformer<api::HorizontalPodAutoscaler, listers::HorizontalPodAutoscalerLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  HorizontalPodAutoscalerInformer HorizontalPodAutoscalers() const {
    return {f_, inf::NewInformer<api::HorizontalPodAutoscaler, CS>([](const CS& cs) { return cs.Autoscaling()->HorizontalPodAutoscalers(""); }),
            {::unicorv::pkg::apis::autoscaling::kGroupName, "horizontalpodautoscaler"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::autoscaling::internalversion
