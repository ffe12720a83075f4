// Validation of certificate signing requests.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"
#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::apis::certificates::validation {

using machinery::util::validation::Messages;
using machinery::util::validation::field::ErrorList;

// Any name or prefix is accepted.
Messages ValidateCertificateRequestName(std::string_view name, bool prefix);
// The request parses and its signature checks out with its own key.
base::Status ValidateCSR(const CertificateSigningRequest& csr);
ErrorList ValidateCertificateSigningRequest(const CertificateSigningRequest& csr);
// The create rules on the new object, then the metadata update rules.
ErrorList ValidateCertificateSigningRequestUpdate(CertificateSigningRequest& csr, CertificateSigningRequest& old);

}  // namespace unicorv::pkg::apis::certificates::validation
