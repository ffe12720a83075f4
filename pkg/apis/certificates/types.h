// Certificate signing requests (internal form) and the parser of their
// PEM-encoded request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::certificates {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "certificates.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

using KeyUsage = std::string;

struct CertificateSigningRequestSpec {
  machinery::reflect::Bytes Request;  // PEM-encoded PKCS #10 request
  std::vector<KeyUsage> Usages;
  std::string Username;
  std::string UID;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool operator==(const CertificateSigningRequestSpec&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequestSpec);

struct CertificateSigningRequestCondition {
  std::string Type;
  std::string Reason;
  std::string Message;
  metav1::Time LastUpdateTime;
  bool operator==(const CertificateSigningRequestCondition&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequestCondition);

struct CertificateSigningRequestStatus {
  std::vector<CertificateSigningRequestCondition> Conditions;
  machinery::reflect::Bytes Certificate;
  bool operator==(const CertificateSigningRequestStatus&) const = default;
};
UNICORV_DECLARE_RECORD(CertificateSigningRequestStatus);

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

// A parsed PKCS #10 request; owns the library object.
class ParsedCSR {
 public:
  explicit ParsedCSR(void* req);  // takes ownership of an X509_REQ
  ~ParsedCSR();
  ParsedCSR(ParsedCSR&&) noexcept;
  ParsedCSR(const ParsedCSR&) = delete;
  ParsedCSR& operator=(const ParsedCSR&) = delete;
  // The library's X509_REQ.
  void* native() const { return req_; }
  // Checks the request's signature against its own public key.
  base::Status CheckSignature() const;

 private:
  void* req_;
};

// The first PEM block of Spec.Request, which must be a "CERTIFICATE REQUEST",
// parsed as a PKCS #10 request (signature not checked).
base::Result<ParsedCSR> ParseCSR(const CertificateSigningRequest& csr);
// The same for the request bytes themselves (any version's Spec.Request).
base::Result<ParsedCSR> ParseCSRBytes(const std::string& pem);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::certificates
