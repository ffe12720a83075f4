// The rules a definition must satisfy on create, update and status update.
// Each returns every field error, never only the first.
#pragma once

#include "extensions-server/apis/apiextensions/types.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::extensions_server::apis::apiextensions::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

// Checks metadata, spec and status in one pass; an empty list means the definition is accepted.
ErrorList ValidateCustomResourceDefinition(const CustomResourceDefinition& crd);
ErrorList ValidateCustomResourceDefinitionUpdate(CustomResourceDefinition& crd, CustomResourceDefinition& old);
// The spec of `crd` is not judged: a bad scope adds no error here, while a bad accepted kind does.
ErrorList ValidateUpdateCustomResourceDefinitionStatus(CustomResourceDefinition& crd, CustomResourceDefinition& old);
ErrorList ValidateCustomResourceDefinitionSpec(const CustomResourceDefinitionSpec& spec, const Path& path);
// `established` picks the rule: while it is false, version, scope and kind may still change; once
// it is true they are frozen. The plural is frozen either way.
ErrorList ValidateCustomResourceDefinitionSpecUpdate(const CustomResourceDefinitionSpec& spec,
                                                     const CustomResourceDefinitionSpec& old, bool established,
                                                     const Path& path);
ErrorList ValidateCustomResourceDefinitionStatus(const CustomResourceDefinitionStatus& status, const Path& path);
ErrorList ValidateCustomResourceDefinitionNames(const CustomResourceDefinitionNames& names, const Path& path);

}  // namespace unicorv::extensions_server::apis::apiextensions::validation
