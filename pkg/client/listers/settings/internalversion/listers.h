// The internal settings listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::client::listers::settings::internalversion {

namespace api = ::unicorv::pkg::apis::settings;
namespace listers = ::unicorv::client::listers;

using PodPresetNamespaceLister = listers::NamespaceLister<api::PodPreset>;
class PodPresetLister : public listers::NamespacedLister<api::PodPreset> {
 public:
  using NamespacedLister::NamespacedLister;
  PodPresetNamespaceLister PodPresets(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::settings::internalversion
