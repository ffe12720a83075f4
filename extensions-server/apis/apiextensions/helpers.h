// Conditions and finalizers of a definition, changed in place. Never apply
// them to an object shared with an informer cache: copy it first.
#pragma once

#include <string_view>

#include "extensions-server/apis/apiextensions/types.h"

namespace unicorv::extensions_server::apis::apiextensions {

// Appends a condition of a new type as given; for an existing type replaces
// reason and message, and status and transition time only when the status
// changes.
void SetCRDCondition(CustomResourceDefinition* crd, const CustomResourceDefinitionCondition& c);
// Drops every condition of the type (an absent list becomes empty).
void RemoveCRDCondition(CustomResourceDefinition* crd, std::string_view type);
// The first condition of the type, or null.
CustomResourceDefinitionCondition* FindCRDCondition(CustomResourceDefinition* crd, std::string_view type);
const CustomResourceDefinitionCondition* FindCRDCondition(const CustomResourceDefinition& crd, std::string_view type);
bool IsCRDConditionPresentAndEqual(const CustomResourceDefinition& crd, std::string_view type, std::string_view status);
bool IsCRDConditionTrue(const CustomResourceDefinition& crd, std::string_view type);
bool CRDHasFinalizer(const CustomResourceDefinition& crd, std::string_view name);
void CRDRemoveFinalizer(CustomResourceDefinition* crd, std::string_view name);

}  // namespace unicorv::extensions_server::apis::apiextensions
