// The certificates v1beta1 records that differ from the internal form: the
// spec's usages may be absent (the defaults fill an absent list only).
// Conditions and status are the internal records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::apis::certificates::v1beta1 {

using certificates::CertificateSigningRequestCondition;
using certificates::CertificateSigningRequestStatus;
using certificates::KeyUsage;

// The values of one key of a user's extra information.
using ExtraValue = std::vector<std::string>;

struct CertificateSigningRequestSpec {
  machinery::reflect::Bytes Request;
  std::optional<std::vector<KeyUsage>> Usages;
  std::string Username;
  std::string UID;
  std::vector<std::string> Groups;
  std::map<std::string, ExtraValue> Extra;
  bool operator==(const CertificateSigningRequestSpec&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequestSpec);

struct CertificateSigningRequest {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  CertificateSigningRequestSpec Spec;
  CertificateSigningRequestStatus Status;
  bool operator==(const CertificateSigningRequest&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequest);

struct CertificateSigningRequestList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<CertificateSigningRequest> Items;
  bool operator==(const CertificateSigningRequestList&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequestList);

}  // namespace unicorv::pkg::apis::certificates::v1beta1
