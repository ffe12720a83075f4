/*
 * Runs the create and update rules on signing requests made with OpenSSL and on broken text.
 * MakeRequestPEM produces a signed request, Make wraps text in an otherwise plain record, and
 * Fields turns errors into "field: detail" lines. The expected lists fix the order of the errors
 * as well as their text.
 */
#include "pkg/apis/certificates/validation/validation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace unicorv::pkg::apis::certificates::validation {
namespace {

using Want = std::vector<std::string>;

// A freshly signed PEM request; `tamper` flips a byte of the signature.
std::string MakeRequestPEM(bool tamper) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("system:node:n1"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  if (tamper) {
    const ASN1_BIT_STRING* sig = nullptr;
    // get0 lends the request's own signature, so the change below lands in req itself and there is
    // nothing extra to free.
    X509_REQ_get0_signature(req, &sig, nullptr);
    auto* s = const_cast<ASN1_BIT_STRING*>(sig);
    // Flips the lowest bit of the last byte. No length changes, so the request still parses and
    // the signature check is what fails.
    s->data[s->length - 1] ^= 0x01;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // The memory belongs to the BIO, so it is copied out before BIO_free.
  std::string out(p, n);
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

CertificateSigningRequest Make(std::string pem, std::vector<std::string> usages) {
  CertificateSigningRequest csr;
  // Spaces, capitals and a slash: the first check below would fail if names were restricted.
  csr.ObjectMeta.Name = "Any Name/at all";
  csr.Spec.Request = machinery::reflect::Bytes(std::move(pem));
  csr.Spec.Usages = std::move(usages);
  return csr;
}

std::vector<std::string> Fields(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

TEST(CSRValidationTest, RequestAndUsages) {
  // Text before the PEM block is skipped, not refused.
  EXPECT_TRUE(ValidateCertificateSigningRequest(Make("junk before\n" + MakeRequestPEM(false), {"client auth"})).empty());
  EXPECT_EQ(Fields(ValidateCertificateSigningRequest(Make("no pem here", {}))),
            (Want{"spec.request: PEM block type must be CERTIFICATE REQUEST", "spec.usages: usages must be provided"}));
  EXPECT_EQ(Fields(ValidateCertificateSigningRequest(
                Make("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {"client auth"}))),
            Want{"spec.request: PEM block type must be CERTIFICATE REQUEST"});

  auto forged = ValidateCertificateSigningRequest(Make(MakeRequestPEM(true), {"client auth"}));
  // Usages are given and the metadata is fine, so a single error pins the failure on the request.
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_EQ(forged[0].field, "spec.request");

  auto garbage = ValidateCertificateSigningRequest(
      Make("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", {"client auth"}));
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].field, "spec.request");

  auto namespaced = Make(MakeRequestPEM(false), {"client auth"});
  namespaced.ObjectMeta.Namespace = "ns";
  EXPECT_EQ(Fields(ValidateCertificateSigningRequest(namespaced)), Want{"metadata.namespace: not allowed on this type"});
}

TEST(CSRValidationTest, UpdateListsCreateErrorsFirst) {
  auto old = Make(MakeRequestPEM(false), {"client auth"});
  // Set before the copy so that both objects carry the same version; exactly two errors are
  // expected.
  old.ObjectMeta.ResourceVersion = "1";
  auto now = old;
  now.ObjectMeta.Name = "renamed";
  now.Spec.Usages.clear();
  auto errs = ValidateCertificateSigningRequestUpdate(now, old);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].field, "spec.usages");
  EXPECT_EQ(errs[1].field, "metadata.name");
}

}  // namespace
}  // namespace unicorv::pkg::apis::certificates::validation
