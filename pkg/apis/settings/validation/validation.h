// Validation of pod presets.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"
#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::apis::settings::validation {

using machinery::util::validation::Messages;
using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

Messages ValidatePodPresetName(std::string_view name, bool prefix);
ErrorList ValidatePodPresetSpec(const PodPresetSpec& spec, const Path& path);
ErrorList ValidatePodPreset(const PodPreset& p);
// Metadata update rules, then the spec rules on the new spec.
ErrorList ValidatePodPresetUpdate(PodPreset& p, PodPreset& old);

}  // namespace unicorv::pkg::apis::settings::validation
