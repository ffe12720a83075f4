// Reads the audit policy file (JSON, YAML or the protobuf envelope, kind
// "Policy" of audit.cvz.internal/v1alpha1) and validates it.
#pragma once

#include <string>

#include "base/status.h"
#include "server/apis/audit/types.h"

namespace unicorv::server::audit::policy {

// Never a partial policy: any fault fails the whole read.
base::Result<apis::audit::Policy> LoadPolicyFromFile(const std::string& path);

}  // namespace unicorv::server::audit::policy
