// The internal apps informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/apps/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::apps::internalversion {

namespace api = ::unicorv::pkg::apis::apps;
namespace listers = ::unicorv::pkg::client::listers::apps::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using ControllerRevisionInformer = inf::TypedInformer<api::ControllerRevision, listers::ControllerRevisionLister, CS>;
using StatefulSetInformer = inf::TypedInformer<api::StatefulSet, listers::StatefulSetLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  ControllerRevisionInformer ControllerRevisions() const {
    return {f_, inf::NewInformer<api::ControllerRevision, CS>([](const CS& cs) { return cs.Apps()->ControllerRevisions(""); }),
            {::unicorv::pkg::apis::apps::kGroupName, "controllerrevision"}};
  }
  StatefulSetInformer StatefulSets() const {
    return {f_, inf::NewInformer<api::StatefulSet, CS>([](const CS& cs) { return cs.Apps()->StatefulSets(""); }),
            {::unicorv::pkg::apis::apps::kGroupName, "statefulset"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::apps::internalversion
