// The settings/v1alpha1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/settings/v1alpha1/listers.h"

namespace unicorv::client::informers::settings::v1alpha1 {

namespace api = ::unicorv::pkg::apis::settings;
namespace listers = ::unicorv::client::listers::settings::v1alpha1;

using PodPresetInformer = TypedInformer<api::PodPreset, listers::PodPresetLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  PodPresetInformer PodPresets() const {
    return {f_, NewInformer<api::PodPreset>([](const corvane::Clientset& cs) { return cs.SettingsV1alpha1()->PodPresets(""); }),
            {::unicorv::pkg::apis::settings::v1alpha1::SchemeGroupVersion().Group, "podpreset"}};
  }
};

}  // namespace unicorv::client::informers::settings::v1alpha1
