/*
 * Defines the field tables of the internal signing request records, their registration with a
 * scheme, and the OpenSSL code that parses a request. ParseCSR passes the stored bytes to
 * ParseCSRBytes, which decodes the PEM block, then the ASN.1 inside, and returns a ParsedCSR
 * owning the result. Parsing doesn't verify the signature; a caller that needs that must call
 * CheckSignature on the result.
 */
#include "pkg/apis/certificates/types.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace unicorv::pkg::apis::certificates {

namespace runtime = machinery::runtime;

UNICORV_RECORD(CertificateSigningRequestSpec,
    UNICORV_FIELD(Request, "request"),
    UNICORV_FIELD(Usages, "usages,omitempty"),
    UNICORV_FIELD(Username, "username,omitempty"),
    UNICORV_FIELD(UID, "uid,omitempty"),
    UNICORV_FIELD(Groups, "groups,omitempty"),
    UNICORV_FIELD(Extra, "extra,omitempty"))
UNICORV_RECORD(CertificateSigningRequestCondition,
    UNICORV_FIELD(Type, "type"),
    UNICORV_FIELD(Reason, "reason,omitempty"),
    UNICORV_FIELD(Message, "message,omitempty"),
    UNICORV_FIELD(LastUpdateTime, "lastUpdateTime,omitempty"))
UNICORV_RECORD(CertificateSigningRequestStatus,
    UNICORV_FIELD(Conditions, "conditions,omitempty"),
    UNICORV_FIELD(Certificate, "certificate,omitempty"))
UNICORV_RECORD(CertificateSigningRequest,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec,omitempty"),
    UNICORV_FIELD(Status, "status,omitempty"))
UNICORV_RECORD(CertificateSigningRequestList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))

namespace {

// Takes the earliest error in OpenSSL's per-thread queue and drops the rest, so that a later
// failure doesn't report a stale one. With an empty queue only the given text is returned.
std::string LibraryError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

ParsedCSR::ParsedCSR(void* req) : req_(req) {}
ParsedCSR::~ParsedCSR() { X509_REQ_free(static_cast<X509_REQ*>(req_)); }
// The source is set to null so that only one of the two objects frees the request; X509_REQ_free
// ignores null.
ParsedCSR::ParsedCSR(ParsedCSR&& o) noexcept : req_(o.req_) { o.req_ = nullptr; }

base::Status ParsedCSR::CheckSignature() const {
  auto* req = static_cast<X509_REQ*>(req_);
  // The key is borrowed from the request, so it must not be freed here.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  if (key == nullptr) return base::InvalidArgument(LibraryError("certificate request has no usable public key"));
  // The call gives 0 for a bad signature and a negative value for other failures, so anything but
  // 1 is refused.
  if (X509_REQ_verify(req, key) != 1) return base::InvalidArgument(LibraryError("certificate request signature is invalid"));
  return base::OkStatus();
}

base::Result<ParsedCSR> ParseCSR(const CertificateSigningRequest& csr) { return ParseCSRBytes(csr.Spec.Request.data); }

base::Result<ParsedCSR> ParseCSRBytes(const std::string& pem) {
  const base::Status wrong_type = base::InvalidArgument("PEM block type must be CERTIFICATE REQUEST");
  // The BIO reads straight from the string's memory without copying, so the string must outlive
  // it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Internal("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first block, skipping text before it.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // A failed read leaves an entry in the error queue, which LibraryError could otherwise pick up
  // later.
  ERR_clear_error();
  if (ok != 1) return wrong_type;
  // Only the first block counts: a request that follows a CERTIFICATE block is refused.
  bool is_request = std::strcmp(name, "CERTIFICATE REQUEST") == 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!is_request) {
    OPENSSL_free(data);
    return wrong_type;
  }
  // The parser moves p forward, so data keeps the start of the buffer for freeing.
  const unsigned char* p = data;
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, len);
  // Worked out before data is freed. If a 300-byte block holds a 296-byte request, p stops 4 bytes
  // short of the end and the input is refused.
  bool trailing = req != nullptr && p != data + len;
  OPENSSL_free(data);
  if (req == nullptr) return base::InvalidArgument(LibraryError("asn1: certificate request does not parse"));
  if (trailing) {
    X509_REQ_free(req);
    return base::InvalidArgument("asn1: trailing data after the certificate request");
  }
  return ParsedCSR(req);
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CertificateSigningRequest, CertificateSigningRequestList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on first use and never deleted, so it stays valid during program exit.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::certificates
