// The internal settings informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/settings/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::settings::internalversion {

namespace api = ::unicorv::pkg::apis::settings;
namespace listers = ::unicorv::pkg::client::listers::settings::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using PodPresetInformer = inf::TypedInformer<api::PodPreset, listers::PodPresetLister, CS>;

// Gives access to the pod preset informer of the factory passed in. Constructing it does no work
// beyond storing the pointer; the informer recipe is put together when the accessor is called.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  PodPresetInformer PodPresets() const {
    // The braces build the return type directly, so the order matters: factory, recipe for the
    // informer, then the group and kind names.
    return {f_, inf::NewInformer<api::PodPreset, CS>([](const CS& cs) { return cs.Settings()->PodPresets(""); }),
            {::unicorv::pkg::apis::settings::kGroupName, "podpreset"}};
  }

 private:
  // Set once in the constructor and only read afterwards, which lets the accessor be const.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::settings::internalversion
