// Registration of the certificates v1beta1 kinds, their defaults, the spec
// conversions and the field-label conversion of signing requests; ParseCSR
// of this version's requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "machinery/runtime/scheme.h"
#include "pkg/apis/certificates/v1beta1/types.h"

namespace unicorv::pkg::apis::certificates::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

// "[a b]": the values unquoted, separated by blanks.
std::string String(const ExtraValue& v);

// The first PEM block of Spec.Request as a PKCS #10 request (signature not
// checked): "PEM block type must be CERTIFICATE REQUEST" without one of
// that type, else the parser's error.
base::Result<ParsedCSR> ParseCSR(const CertificateSigningRequest& csr);

// Absent usages become "digital signature", "key encipherment"; a present
// list, empty included, stays.
void SetObjectDefaults_CertificateSigningRequest(CertificateSigningRequest* obj);
void SetObjectDefaults_CertificateSigningRequestList(CertificateSigningRequestList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

// Only "metadata.name"; any other label fails with
// "field label not supported: <label>".
base::Result<std::pair<std::string, std::string>> CertificateSigningRequestFieldLabel(std::string_view label,
                                                                                       std::string_view value);
// The spec conversions (absent usages become an empty list) and the field
// label conversion.
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, AddConversionFuncs, addDefaultingFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::certificates::v1beta1
