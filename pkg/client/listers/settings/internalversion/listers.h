// The internal settings listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::client::listers::settings::internalversion {

namespace api = ::unicorv::pkg::apis::settings;
namespace listers = ::unicorv::client::listers;

class PodPresetLister : public listers::NamespacedLister<api::PodPreset> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::PodPreset> PodPresets(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::settings::internalversion
