// Validation of initializer and external admission hook configurations
// (internal form). Every check runs; errors come in check order.
#pragma once

#include <string>
#include <vector>

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::pkg::apis::admissionregistration::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

ErrorList ValidateInitializerConfiguration(const InitializerConfiguration& c);
// The create rules on the new object, then the metadata update rules against
// the old one (which may repair the new metadata).
ErrorList ValidateInitializerConfigurationUpdate(InitializerConfiguration& c, InitializerConfiguration& old);
ErrorList ValidateExternalAdmissionHookConfiguration(const ExternalAdmissionHookConfiguration& c);
ErrorList ValidateExternalAdmissionHookConfigurationUpdate(ExternalAdmissionHookConfiguration& c,
                                                           ExternalAdmissionHookConfiguration& old);

ErrorList ValidateInitializer(const Initializer& i, const Path& path);
ErrorList ValidateExternalAdmissionHook(const ExternalAdmissionHook& h, const Path& path);
ErrorList ValidateRule(const Rule& rule, const Path& path, bool allow_subresources);
ErrorList ValidateRuleWithOperations(const RuleWithOperations& rule, const Path& path);
ErrorList ValidateResources(const std::vector<std::string>& resources, const Path& path);
ErrorList ValidateResourcesNoSubResources(const std::vector<std::string>& resources, const Path& path);

bool HasWildcard(const std::vector<std::string>& items);
bool HasWildcardOperation(const std::vector<OperationType>& operations);

}  // namespace unicorv::pkg::apis::admissionregistration::validation
