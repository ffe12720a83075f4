// Namespaces on create, update, status update and finalize; each update
// keeps from the stored object what that kind of update may not change.
#pragma once

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateNamespace(const api::Namespace& ns);
// The new namespace keeps the stored finalizers and status.
ErrorList ValidateNamespaceUpdate(api::Namespace& now, api::Namespace& before);
// The new namespace keeps the stored spec; the phase must fit the deletion
// state.
ErrorList ValidateNamespaceStatusUpdate(api::Namespace& now, api::Namespace& before);
// The new namespace keeps the stored status.
ErrorList ValidateNamespaceFinalizeUpdate(api::Namespace& now, api::Namespace& before);

}  // namespace unicorv::pkg::api::validation
