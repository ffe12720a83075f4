// The settings/v1alpha1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/settings/types.h"
#include "pkg/apis/settings/v1alpha1/register.h"

namespace unicorv::client::listers::settings::v1alpha1 {

namespace api = ::unicorv::pkg::apis::settings;

using PodPresetNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::PodPreset>;
// The constructors come from NamespacedLister unchanged, and no field is added, so whatever the
// base needs to be built is all this needs.
class PodPresetLister : public NamespacedLister<api::PodPreset> {
 public:
  using NamespacedLister::NamespacedLister;
  // Forwards to ByNamespace without checking ns; the returned view has the type named by the alias
  // above.
  PodPresetNamespaceLister PodPresets(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::settings::v1alpha1
