// The apps/v1beta1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/apps/v1beta1/listers.h"

namespace unicorv::client::informers::apps::v1beta1 {

namespace api = ::unicorv::pkg::apis::apps::v1beta1;
namespace listers = ::unicorv::client::listers::apps::v1beta1;

using ControllerRevisionInformer = TypedInformer<api::ControllerRevision, listers::ControllerRevisionLister>;
using DeploymentInformer = TypedInformer<api::Deployment, listers::DeploymentLister>;
using StatefulSetInformer = TypedInformer<api::StatefulSet, listers::StatefulSetLister>;

// Each accessor has the same three parts: the inherited f_, a creator for its kind, and the group
// with a lowercase singular name. Object types, listers and clientset calls all belong to v1beta1
// here.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  ControllerRevisionInformer ControllerRevisions() const {
    // The type argument and the clientset method must name the same kind, as the creator joins the
    // two.
    return {f_, NewInformer<api::ControllerRevision>([](const corvane::Clientset& cs) { return cs.AppsV1beta1()->ControllerRevisions(""); }),
            {::unicorv::pkg::apis::apps::v1beta1::SchemeGroupVersion().Group, "controllerrevision"}};
  }
  DeploymentInformer Deployments() const {
    // The clientset is a parameter, not a capture, so the creator keeps no client alive.
    return {f_, NewInformer<api::Deployment>([](const corvane::Clientset& cs) { return cs.AppsV1beta1()->Deployments(""); }),
            {::unicorv::pkg::apis::apps::v1beta1::SchemeGroupVersion().Group, "deployment"}};
  }
  StatefulSetInformer StatefulSets() const {
    // The group is read from SchemeGroupVersion, so only the resource name is spelled out by hand.
    return {f_, NewInformer<api::StatefulSet>([](const corvane::Clientset& cs) { return cs.AppsV1beta1()->StatefulSets(""); }),
            {::unicorv::pkg::apis::apps::v1beta1::SchemeGroupVersion().Group, "statefulset"}};
  }
};

}  // namespace unicorv::client::informers::apps::v1beta1
