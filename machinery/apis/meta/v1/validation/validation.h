// Validation of the shared metadata pieces: label selectors, label keys and
// maps, and delete options. Each validator returns every field error it finds,
// in a fixed order, and never fails otherwise.
#pragma once

#include <map>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::machinery::apis::meta::v1::validation {

namespace field = ::unicorv::machinery::util::validation::field;

// nullptr (no selector) is valid.
field::ErrorList ValidateLabelSelector(const LabelSelector* ps, const field::Path& path);
field::ErrorList ValidateLabelSelectorRequirement(const LabelSelectorRequirement& r, const field::Path& path);
field::ErrorList ValidateLabelName(const std::string& name, const field::Path& path);
// Errors of keys and values are reported at `path` itself.
field::ErrorList ValidateLabels(const std::map<std::string, std::string>& labels, const field::Path& path);
field::ErrorList ValidateDeleteOptions(const DeleteOptions& options);

}  // namespace unicorv::machinery::apis::meta::v1::validation
