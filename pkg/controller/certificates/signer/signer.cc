/*
 * Issues certificates for approved requests with a CA certificate and key read from files.
 * NewCSRSigningController loads the pair once into a CAFileSigner and gives the controller a
 * handler built around it. For each request the handler checks the approval, has Sign build and
 * sign the certificate, puts the PEM into its copy of the request and sends that through
 * SignerAPI. Sign leaves the signer unchanged, and a failure at any of these steps goes back to
 * the controller as an error.
 */
#include "pkg/controller/certificates/signer/signer.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/controller/certificates/csr.h"

namespace unicorv::pkg::controller::certificates::signer {

namespace {

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's bytes in place, so the text behind s must outlive it.
BIOPtr MemBIO(std::string_view s) { return BIOPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), BIO_free); }

// Exactly one PEM object: a certificate, or a PKCS #7 structure holding
// exactly one.
base::Result<base::tls::Cert> ParseOneCert(std::string_view text) {
  // Trimmed first, because the label checks below look at the very start of the text.
  text = base::strings::TrimSpace(text);
  size_t blocks = 0;
  // Counts the opening markers: a certificate followed by its chain gives two or more and an empty
  // file gives 0, and both are refused.
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
    ++blocks;
  }
  if (blocks != 1) return base::InvalidArgument(fmt::format("expected exactly one PEM object, found {}", blocks));
  // Searching backwards from position 0 can match only there, so this is a test for a prefix.
  if (text.rfind("-----BEGIN PKCS7-----", 0) == 0) {
    auto bio = MemBIO(text);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr),
                                                      PKCS7_free);
    // The type is checked before d.sign is read, because d is a union and sign is valid for signed
    // data only.
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
      return base::InvalidArgument("not a PKCS #7 signed-data structure");
    }
    STACK_OF(X509)* certs = p7->d.sign->cert;
    if (certs == nullptr || sk_X509_num(certs) != 1) {
      return base::InvalidArgument("the PKCS #7 structure must hold exactly one certificate");
    }
    X509* c = sk_X509_value(certs, 0);
    // The stack only lends the certificate, and p7 frees it on return; the extra reference is the
    // one that the returned Cert owns.
    X509_up_ref(c);
    return base::tls::Cert(c);
  }
  if (text.rfind("-----BEGIN CERTIFICATE-----", 0) != 0) return base::InvalidArgument("not a certificate");
  return base::tls::ParseCertPEM(text);
}

// Whether reading the key asked for a pass phrase, and found none.
struct PassPhraseAsked {
  bool asked = false;
  bool missing = false;
};

// OpenSSL calls this only when the key is encrypted, with the PassPhraseAsked given to the read as
// u. An unset and an empty variable count the same, and -1 makes the read fail. What is noted in u
// lets KeyFailure tell a missing pass phrase from a wrong one.
int PassPhrase(char* buf, int size, int, void* u) {
  auto* asked = static_cast<PassPhraseAsked*>(u);
  asked->asked = true;
  const char* p = std::getenv(kPassPhraseEnv);
  if (p == nullptr || *p == '\0') {
    asked->missing = true;
    return -1;
  }
  int n = static_cast<int>(std::strlen(p));
  if (n > size) n = size;
  std::memcpy(buf, p, static_cast<size_t>(n));
  // The count tells OpenSSL how much of the buffer is used, so no terminator is written.
  return n;
}

// Why the key file gave no key, so that the operator knows what to fix.
std::string KeyFailure(std::string_view text, const PassPhraseAsked& asked) {
  // The reason is read before the error queue is cleared, which keeps this failure from showing up
  // in a later one.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  const std::string why = reason ? reason : "unreadable key";
  ERR_clear_error();
  // Every private-key block's label ends so: "RSA", "EC", "ENCRYPTED" or none in front.
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) return "no private key in the file";
  // Must come before the next test: PassPhrase sets asked in both cases, so a missing pass phrase
  // would otherwise be reported as a wrong one.
  if (asked.missing) return fmt::format("the key is encrypted and {} holds no pass phrase", kPassPhraseEnv);
  if (asked.asked) return fmt::format("the key cannot be decrypted with the pass phrase of {}: {}", kPassPhraseEnv, why);
  return why;
}

// The OpenSSL names for one requested usage. Each row of the table sets one of the two, and the
// null one tells Sign which extension the usage does not belong to.
struct Usage {
  const char* key_usage = nullptr;
  const char* ext_key_usage = nullptr;
};

// Maps a request's usage strings, matched exactly, to OpenSSL's names. Several strings may share a
// name: "email protection" and "s/mime" both give emailProtection. The map is built on first use
// and never freed, so references to it stay valid until the process ends.
const std::map<std::string, Usage>& UsageTable() {
  static const auto* t = new std::map<std::string, Usage>{
      {"signing", {"digitalSignature"}},
      {"digital signature", {"digitalSignature"}},
      {"content committment", {"nonRepudiation"}},
      {"key encipherment", {"keyEncipherment"}},
      {"key agreement", {"keyAgreement"}},
      {"data encipherment", {"dataEncipherment"}},
      {"cert sign", {"keyCertSign"}},
      {"crl sign", {"cRLSign"}},
      {"encipher only", {"encipherOnly"}},
      {"decipher only", {"decipherOnly"}},
      {"any", {nullptr, "anyExtendedKeyUsage"}},
      {"server auth", {nullptr, "serverAuth"}},
      {"client auth", {nullptr, "clientAuth"}},
      {"code signing", {nullptr, "codeSigning"}},
      {"email protection", {nullptr, "emailProtection"}},
      {"s/mime", {nullptr, "emailProtection"}},
      {"ipsec end system", {nullptr, "ipsecEndSystem"}},
      {"ipsec tunnel", {nullptr, "ipsecTunnel"}},
      {"ipsec user", {nullptr, "ipsecUser"}},
      {"timestamping", {nullptr, "timeStamping"}},
      {"ocsp signing", {nullptr, "OCSPSigning"}},
      {"microsoft sgc", {nullptr, "msSGC"}},
      {"netscape sgc", {nullptr, "nsSGC"}},
  };
  return *t;
}

// OpenSSL reads value as configuration text, where commas and colons have meaning. Callers
// therefore pass fixed text or names from UsageTable, while names taken from a request go through
// NewAltNames.
base::Status AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return base::Internal(fmt::format("unable to make extension {} = {}", OBJ_nid2sn(nid), value));
  // The certificate takes a copy, so ext is freed whether or not this works.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return base::Internal(fmt::format("unable to add extension {}", OBJ_nid2sn(nid)));
  return base::OkStatus();
}

// The CA's own key identifier, or (for a CA without one) the SHA-1 digest
// of its public key, as the issued certificate's authority key identifier.
base::Status AddAuthorityKeyID(X509* cert, X509* ca) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca);
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(AUTHORITY_KEYID_new(), AUTHORITY_KEYID_free);
  // The identifier from the CA certificate is only borrowed, hence the copy: akid frees its keyid
  // when it goes.
  akid->keyid = ski ? ASN1_OCTET_STRING_dup(ski) : ASN1_OCTET_STRING_new();
  if (!ski) {
    if (!X509_pubkey_digest(ca, EVP_sha1(), md, &len)) return base::Internal("unable to digest the CA key");
    ASN1_OCTET_STRING_set(akid->keyid, md, static_cast<int>(len));
  }
  if (!X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT)) {
    return base::Internal("unable to add the authority key identifier");
  }
  return base::OkStatus();
}

// Sends the signed request to the API server's status endpoint and keeps just the error half of
// the answer. Being behind SignerAPI, it can be replaced by another implementation when a handler
// is made.
class ClientsetSignerAPI final : public SignerAPI {
 public:
  explicit ClientsetSignerAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error UpdateStatus(const capi::CertificateSigningRequest& csr) override {
    return cs_->CertificatesV1beta1()->CertificateSigningRequests().UpdateStatus(csr).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

// Picks the digest to suit the strength of the CA key: P-384 gets SHA-384, and so does a 3072-bit
// RSA key. Null for other key types, which CAFileSigner::New turns away before a signer is made.
const EVP_MD* SignatureDigest(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char curve[64] = {};
      size_t len = 0;
      if (!EVP_PKEY_get_group_name(key, curve, sizeof(curve), &len)) return EVP_sha1();
      const std::string c(curve, len);
      // A curve may be reported under either of its two common names, so both are compared.
      if (c == "prime256v1" || c == "P-256") return EVP_sha256();
      if (c == "secp384r1" || c == "P-384") return EVP_sha384();
      if (c == "secp521r1" || c == "P-521") return EVP_sha512();
      return EVP_sha1();
    }
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key);
      // The sizes are tested from the largest down: 3072 bits fail the first test and pass the
      // second. In rising order every key from 2048 bits up would stop at SHA-256.
      if (bits >= 4096) return EVP_sha512();
      if (bits >= 3072) return EVP_sha384();
      if (bits >= 2048) return EVP_sha256();
      return EVP_sha1();
    }
    default:
      return nullptr;
  }
}

// The digest is computed from priv_, not from the moved-from parameter, so priv_ must stay
// declared before digest_ in the class: members are initialized in the order of declaration. A
// null clock selects the real one.
CAFileSigner::CAFileSigner(base::tls::Cert ca, base::tls::Key key, std::chrono::seconds duration,
                           base::clock::Clock* clock)
    : ca_(std::move(ca)),
      priv_(std::move(key)),
      digest_(SignatureDigest(priv_.get())),
      duration_(duration),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {}

base::Result<std::shared_ptr<CAFileSigner>> CAFileSigner::New(const std::string& cert_file,
                                                              const std::string& key_file,
                                                              std::chrono::seconds duration,
                                                              base::clock::Clock* clock) {
  auto cert_text = base::ReadFile(cert_file);
  if (!cert_text.ok()) {
    return base::InvalidArgument(
        fmt::format("error reading CA cert file {}: {}", base::strings::Quote(cert_file), cert_text.status().message()));
  }
  auto key_text = base::ReadFile(key_file);
  if (!key_text.ok()) {
    return base::InvalidArgument(
        fmt::format("error reading CA key file {}: {}", base::strings::Quote(key_file), key_text.status().message()));
  }
  auto ca = ParseOneCert(*cert_text);
  if (!ca.ok()) {
    return base::InvalidArgument(
        fmt::format("error parsing CA cert file {}: {}", base::strings::Quote(cert_file), ca.status().message()));
  }
  auto bio = MemBIO(*key_text);
  PassPhraseAsked asked;
  // Clears errors left by earlier OpenSSL calls on this thread, so that KeyFailure reports the
  // cause of this read.
  ERR_clear_error();
  base::tls::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhrase, &asked));
  if (!key) return base::InvalidArgument(fmt::format("Malformed private key {}", KeyFailure(*key_text, asked)));
  // Keeps out keys for which SignatureDigest has no answer, so digest_ is not null in a signer
  // made here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return base::InvalidArgument(fmt::format("Malformed private key {}", "the key is neither RSA nor ECDSA"));
  }
  return std::make_shared<CAFileSigner>(std::move(*ca), std::move(key), duration, clock);
}

// Builds a new certificate on each call, so signing the same request twice gives two certificates
// with different serial numbers. The request is checked and its usages are settled before any of
// the certificate is made.
base::Result<std::string> CAFileSigner::Sign(const std::string& request_pem,
                                             const std::vector<std::string>& usages) const {
  UNICORV_ASSIGN_OR_RETURN(auto csr, ParseCSR(request_pem));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_REQ_get_pubkey(csr.req.get()), EVP_PKEY_free);
  // Shows that the requester holds the private key for the public key it sent; ParseCSR leaves
  // this check to its caller.
  if (!pub || X509_REQ_verify(csr.req.get(), pub.get()) != 1) {
    return base::InvalidArgument("the certificate request's signature does not verify");
  }
  std::vector<std::string> key_usage, ext_key_usage;
  // Unknown usages are skipped, and the request fails only when none is known. For example
  // "signing", "foo" and "server auth" give the key usage digitalSignature and the extended key
  // usage serverAuth.
  for (const auto& u : usages) {
    auto it = UsageTable().find(u);
    if (it == UsageTable().end()) continue;
    if (it->second.key_usage) key_usage.push_back(it->second.key_usage);
    if (it->second.ext_key_usage) ext_key_usage.push_back(it->second.ext_key_usage);
  }
  if (key_usage.empty() && ext_key_usage.empty()) return base::InvalidArgument("no key usage available");

  base::tls::Cert cert(X509_new());
  // Versions are stored counting from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[20];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return base::Internal("no random serial number");
  // Clears the top bit of the 160. The number stays positive without a leading zero byte, and so
  // fits the 20 bytes that X.509 allows for a serial number.
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr), BN_free);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(csr.req.get()));
  // The issuer must equal the CA's subject, since verifiers find the CA by that name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
  X509_set_pubkey(cert.get(), pub.get());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // With now at 1000 seconds, 1030 / 60 is 17, so minute is 1020; not_before then becomes 720, and
  // a duration of 3600 ends at 4320.
  const int64_t minute = (now + 30) / 60 * 60;  // to the nearest minute
  // Starting five minutes early lets machines whose clocks run a little behind accept the
  // certificate at once. The duration counts from this earlier start, so about five minutes of it
  // have passed at issue.
  const int64_t not_before = minute - 5 * 60;
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_before + duration_.count()));

  X509V3_CTX ctx;
  // Gives the extension code the issuer and the new certificate, which some values are worked out
  // from.
  X509V3_set_ctx(&ctx, ca_.get(), cert.get(), nullptr, nullptr, 0);
  UNICORV_RETURN_IF_ERROR(AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
  using base::strings::Join;
  // Each of the two usage extensions is added only when it has something to say. Two key usages
  // give a value such as "critical,digitalSignature,keyEncipherment".
  if (!key_usage.empty()) UNICORV_RETURN_IF_ERROR(AddExt(cert.get(), &ctx, NID_key_usage, "critical," + Join(key_usage, ",")));
  if (!ext_key_usage.empty()) UNICORV_RETURN_IF_ERROR(AddExt(cert.get(), &ctx, NID_ext_key_usage, Join(ext_key_usage, ",")));
  // The value "hash" is worked out from the new certificate's public key, so X509_set_pubkey must
  // have run by now.
  UNICORV_RETURN_IF_ERROR(AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  UNICORV_RETURN_IF_ERROR(AddAuthorityKeyID(cert.get(), ca_.get()));
  // Host names only: e-mail addresses of the request are never copied. Each
  // name goes in as one entry, so a name holding "," or ":" adds no other.
  UNICORV_ASSIGN_OR_RETURN(auto sans, NewAltNames(csr.dns_names, {}, csr.ip_addresses));
  // A request without DNS names and IP addresses gets no extension here.
  if (sk_GENERAL_NAME_num(sans.get()) > 0 &&
      !X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT)) {
    return base::Internal("unable to add the alternative names");
  }

  // Must stay the last change to the certificate, because the signature covers all that was set
  // above.
  if (X509_sign(cert.get(), priv_.get(), digest_) == 0) return base::Internal("unable to sign the certificate");
  // OpenSSL allocates the decimal text; it may be null, which the log line allows for and
  // OPENSSL_free accepts.
  char* dec = BN_bn2dec(serial.get());
  base::LogInfo("signed certificate with serial number {}", dec ? dec : "");
  OPENSSL_free(dec);
  return base::tls::CertPEM(cert.get());
}

// The returned handler shares ownership of the signer and the API, so both live as long as the
// controller that holds it. It may write to csr because Sync passes a private copy.
Handler NewSignHandler(std::shared_ptr<const CAFileSigner> signer, std::shared_ptr<SignerAPI> api) {
  return [signer = std::move(signer), api = std::move(api)](capi::CertificateSigningRequest& csr) -> Error {
    // Waiting for approval is no error. Approving the request changes it, and that update queues
    // it again.
    if (!IsCertificateRequestApproved(csr)) return {};
    // A request without usages gives an empty list, which Sign refuses.
    auto usages = csr.Spec.Usages ? *csr.Spec.Usages : std::vector<std::string>{};
    auto pem = signer->Sign(csr.Spec.Request.data, usages);
    if (!pem.ok()) return Error(base::Status(pem.status().code(), "error auto signing csr: " + pem.status().message()));
    // Only the copy is changed. If the update fails, this certificate is dropped with the copy,
    // and the next try signs a new one.
    csr.Status.Certificate = machinery::reflect::Bytes(*pem);
    if (Error e = api->UpdateStatus(csr)) {
      return Error(base::Status(e.ToStatus().code(), "error updating signature for csr: " + e.Text()));
    }
    return {};
  };
}

// The CA files are read once, here, so replacing them later has no effect on a running controller.
// A bad file returns an error before any event handler is registered.
base::Result<std::shared_ptr<CertificateController>> NewCSRSigningController(
    client::informers::SharedInformerFactory& factory, std::shared_ptr<client::corvane::Clientset> client,
    const std::string& cert_file, const std::string& key_file, std::chrono::seconds duration) {
  UNICORV_ASSIGN_OR_RETURN(auto signer, CAFileSigner::New(cert_file, key_file, duration));
  return CertificateController::New(factory,
                                    NewSignHandler(std::move(signer), std::make_shared<ClientsetSignerAPI>(std::move(client))));
}

}  // namespace unicorv::pkg::controller::certificates::signer
