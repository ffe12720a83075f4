// Pod presets: generation 1 on create, and a spec that never changes once
// stored (updates keep the stored one).
#pragma once

#include <memory>

#include "pkg/apis/settings/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::settings::podpreset {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::settings;

std::shared_ptr<const groupkind::PlainStrategy<api::PodPreset>> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::settings::podpreset
