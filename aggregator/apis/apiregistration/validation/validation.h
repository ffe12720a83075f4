// Validation of APIService objects: the name must be "<version>.<group>",
// the group and version well formed, both priorities in range, and the
// trust settings consistent with where the group version is served.
#pragma once

#include "aggregator/apis/apiregistration/types.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::aggregator::apis::apiregistration::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

ErrorList ValidateAPIService(const APIService& s);
// Metadata update rules, then ValidateAPIService of the new object.
ErrorList ValidateAPIServiceUpdate(APIService& s, APIService& old);
ErrorList ValidateAPIServiceStatus(const APIServiceStatus& status, const Path& path);
// Metadata update rules, then the new status at "status".
ErrorList ValidateAPIServiceStatusUpdate(APIService& s, APIService& old);

}  // namespace unicorv::aggregator::apis::apiregistration::validation
