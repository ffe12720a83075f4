/*
 * Checks a signing request by gathering errors in one list instead of stopping at the first.
 * Metadata comes first, then the request bytes, then the usages. An update runs the same checks on
 * the new object and appends the metadata comparison with the old one.
 */
#include "pkg/apis/certificates/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::certificates::validation {

namespace field = machinery::util::validation::field;
namespace core = api::validation;

Messages ValidateCertificateRequestName(std::string_view, bool) { return {}; }

base::Status ValidateCSR(const CertificateSigningRequest& csr) {
  // A request that does not parse returns here, so the signature check always has a parsed
  // request.
  UNICORV_ASSIGN_OR_RETURN(ParsedCSR parsed, ParseCSR(csr));
  return parsed.CheckSignature();
}

ErrorList ValidateCertificateSigningRequest(const CertificateSigningRequest& csr) {
  ErrorList errs =
      core::ValidateObjectMeta(csr.ObjectMeta, false, ValidateCertificateRequestName, field::NewPath("metadata"));
  if (base::Status st = ValidateCSR(csr); !st.ok()) {
    // The request bytes are shown as the text they hold.
    errs.push_back(field::Invalid(field::NewPath("spec", "request"), csr.Spec.Request.data, st.message()));
  }
  // Checked even when the request bytes failed, so both errors are reported at once.
  if (csr.Spec.Usages.empty()) errs.push_back(field::Required(field::NewPath("spec", "usages"), "usages must be provided"));
  return errs;
}

ErrorList ValidateCertificateSigningRequestUpdate(CertificateSigningRequest& csr, CertificateSigningRequest& old) {
  ErrorList errs = ValidateCertificateSigningRequest(csr);
  field::Append(errs, core::ValidateObjectMetaUpdate(csr.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  return errs;
}

}  // namespace unicorv::pkg::apis::certificates::validation
