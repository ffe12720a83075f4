#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/testing/scoped_umask.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "client/util/cert/cert.h"
#include "client/util/cert/io.h"
#include "client/util/cert/pem.h"

namespace unicorv::client::util::cert {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string Serial(X509* c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::vector<std::string> DNSNames(X509* c) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(SelfSigned, LeafForServersWithRandomSerialAndNamesInOrder) {
  auto a = GenerateSelfSignedCertKey("127.0.0.1", {}, {});
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  auto cert = base::tls::ParseCertPEM(a->cert);
  ASSERT_TRUE(cert.ok());
  X509* c = cert->get();
  EXPECT_EQ(base::tls::CertIPs(c), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(DNSNames(c).empty());
  EXPECT_EQ(X509_check_ca(c), 0) << "a serving certificate must not be an authority";
  EXPECT_FALSE(X509_get_key_usage(c) & KU_KEY_CERT_SIGN);
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_TRUE(a->key.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << a->key.substr(0, 40);
  auto key = ParsePrivateKeyPEM(a->key);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  EXPECT_TRUE(base::tls::CheckKeyMatches(c, key->get()).ok());
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);

  auto b = GenerateSelfSignedCertKey("node-a", {"10.0.0.1", "::1"}, {"x.example", "y.example"});
  ASSERT_TRUE(b.ok());
  auto cb = *base::tls::ParseCertPEM(b->cert);
  EXPECT_EQ(DNSNames(cb.get()), (std::vector<std::string>{"node-a", "x.example", "y.example"}));
  EXPECT_EQ(base::tls::CertIPs(cb.get()), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_NE(Serial(c), Serial(cb.get()));
  EXPECT_NE(Serial(c), "01");
  char cn[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cb.get()), NID_commonName, cn, sizeof cn);
  EXPECT_TRUE(std::string(cn).starts_with("node-a@")) << cn;
}

// A name is a name: one holding a comma or a type prefix is kept whole, never
// read as a list of further names.
TEST(SelfSigned, NamesAreLiteral) {
  auto a = GenerateSelfSignedCertKey("h,IP:10.9.9.9", {}, {"x.example,IP:10.8.8.8", "email:y@z"});
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  auto c = *base::tls::ParseCertPEM(a->cert);
  EXPECT_EQ(DNSNames(c.get()), (std::vector<std::string>{"h,IP:10.9.9.9", "x.example,IP:10.8.8.8", "email:y@z"}));
  EXPECT_TRUE(base::tls::CertIPs(c.get()).empty());

  auto key = *base::tls::NewECKey("P-256");
  auto pem = MakeCSR(key.get(), {.CommonName = "n"}, {"a.local,IP:10.7.7.7"}, {"10.1.1.1"});
  ASSERT_TRUE(pem.ok()) << pem.status().ToString();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    if (n->type == GEN_IPADD) got.emplace_back("ip/" + std::to_string(n->d.iPAddress->length));
  }
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_EQ(got, (std::vector<std::string>{"a.local,IP:10.7.7.7", "ip/4"}));

  // An address that is no address is still refused.
  EXPECT_FALSE(GenerateSelfSignedCertKey("h", {"10.0.0.300"}, {}).ok());
}

TEST(CSR, SignatureFollowsTheKeyAndTemplateIsKept) {
  struct Case {
    int rsa_bits;       // 0: an elliptic key on `curve`
    const char* curve;
    std::optional<SignatureAlgorithm> want;
    int want_nid;
  } cases[] = {
      {2048, "", SignatureAlgorithm::kSHA256WithRSA, NID_sha256WithRSAEncryption},
      {3072, "", SignatureAlgorithm::kSHA384WithRSA, NID_sha384WithRSAEncryption},
      {4096, "", SignatureAlgorithm::kSHA512WithRSA, NID_sha512WithRSAEncryption},
      // No algorithm is chosen: each curve signs with its own strength.
      {0, "P-256", std::nullopt, NID_ecdsa_with_SHA256},
      {0, "P-384", std::nullopt, NID_ecdsa_with_SHA384},
      {0, "P-521", std::nullopt, NID_ecdsa_with_SHA512},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rsa_bits ? std::to_string(tc.rsa_bits) : std::string(tc.curve));
    auto key = tc.rsa_bits ? base::tls::NewRSAKey(tc.rsa_bits) : base::tls::NewECKey(tc.curve);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(SigType(key->get()), tc.want) << tc.rsa_bits;
    CertificateRequest tmpl{.Subject = {.CommonName = "system:node:a", .Organization = {"system:nodes"}},
                            .DNSNames = {"a.local"},
                            .IPAddresses = {"10.1.1.1"}};
    auto pem = MakeCSRFromTemplate(key->get(), tmpl);
    ASSERT_TRUE(pem.ok()) << pem.status().ToString();
    EXPECT_FALSE(tmpl.Signature.has_value());  // the caller's template is untouched
    EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), tc.want_nid) << tc.rsa_bits;
    char cn[256];
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "system:node:a");
    X509_REQ_free(req);
  }
}

TEST(Files, KeysAre0600AtomicallyAndPairsAreJudgedTogether) {
  TempDir dir;
  std::string key = dir / "a/b/key.pem", crt = dir / "a/b/cert.pem";
  EXPECT_EQ(CanReadCertAndKey(crt, key).value_or(true), false);  // neither: make a new pair
  auto got = LoadOrGenerateKeyFile(key);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_TRUE(got->generated);
  EXPECT_TRUE(got->pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(Mode(dir / "a/b"), 0755);
  auto again = LoadOrGenerateKeyFile(key);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->generated);
  EXPECT_EQ(again->pem, got->pem);

  auto only_key = CanReadCertAndKey(crt, key);
  ASSERT_FALSE(only_key.ok());
  EXPECT_EQ(only_key.status().message(),
            "error reading " + crt + ", certificate and key must be supplied as a pair");

  // An existing key file that others could read is left 0600 after a write.
  ASSERT_TRUE(base::WriteFileAtomic(key, "old", 0644).ok());
  ASSERT_TRUE(WriteKey(key, got->pem).ok());
  EXPECT_EQ(Mode(key), 0600);
  ASSERT_TRUE(WriteCert(crt, "c").ok());
  EXPECT_EQ(Mode(crt), 0644);
  EXPECT_TRUE(CanReadCertAndKey(crt, key).value_or(false));
  // Nothing but the target is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "a/b")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cert.pem", "key.pem"}));

  fs::create_directories(dir / "unreadable");
  auto dir_as_key = LoadOrGenerateKeyFile(dir / "unreadable");
  ASSERT_FALSE(dir_as_key.ok());
  EXPECT_TRUE(dir_as_key.status().message().starts_with("error loading key from " + (dir / "unreadable")))
      << dir_as_key.status().message();
}

// Missing directories above a written file are made 0755, whatever the
// creation mask would let through.
TEST(Files, MissingDirectoriesAre0755) {
  TempDir dir;
  for (mode_t mask : {0, 077}) {
    base::testing::ScopedUmask scoped(mask);
    const std::string top = dir / ("m" + std::to_string(mask));
    ASSERT_TRUE(WriteCert(top + "/y/cert.pem", "c").ok());
    EXPECT_EQ(Mode(top), 0755) << mask;
    EXPECT_EQ(Mode(top + "/y"), 0755) << mask;
  }
  // A directory that was already there keeps its mode.
  fs::create_directories(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0700));
  ASSERT_TRUE(WriteKey(dir / "kept/new/key.pem", "k").ok());
  EXPECT_EQ(Mode(dir / "kept"), 0700);
  EXPECT_EQ(Mode(dir / "kept/new"), 0755);
}

TEST(Parse, CertificateBundlesAndKeys) {
  auto a = *GenerateSelfSignedCertKey("a", {}, {});
  auto b = *GenerateSelfSignedCertKey("b", {}, {});
  // A block with headers and a block of another type are passed over.
  std::string with_headers = a.cert;
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string bundle = with_headers + "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + b.cert + "trailing text";
  auto certs = ParseCertsPEM(bundle);
  ASSERT_TRUE(certs.ok()) << certs.status().ToString();
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ(X509_cmp(certs->front().get(), base::tls::ParseCertPEM(b.cert)->get()), 0);
  EXPECT_EQ(ParseCertsPEM("no certificates").status().message(), "could not read any certificates");

  // Curve parameters ahead of the key are passed over; PKCS #8 is read too.
  auto ec = *base::tls::NewECKey("P-256");
  std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  auto sec1 = ParsePrivateKeyPEM(params + *base::tls::KeyPEM(ec.get()));
  ASSERT_TRUE(sec1.ok()) << sec1.status().ToString();
  EXPECT_EQ(EVP_PKEY_eq(sec1->get(), ec.get()), 1);
  auto pkcs8 = ParsePrivateKeyPEM(*base::tls::KeyPEM(ec.get(), base::tls::KeyForm::kPKCS8));
  ASSERT_TRUE(pkcs8.ok());
  EXPECT_EQ(EVP_PKEY_eq(pkcs8->get(), ec.get()), 1);
  EXPECT_EQ(ParsePrivateKeyPEM(a.cert).status().message(), "data does not contain a valid RSA or ECDSA private key");

  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "junk", "garbage", 0644).ok());
  EXPECT_EQ(CertsFromFile(dir / "junk").status().message(),
            "error reading " + (dir / "junk") + ": could not read any certificates");
  ASSERT_TRUE(WriteCert(dir / "ca.pem", a.cert + b.cert).ok());
  auto pool = NewPool(dir / "ca.pem");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(pool->get())), 2);
  EXPECT_EQ(NewPool(dir / "absent").status().code(), base::Code::kNotFound);
}

}  // namespace
}  // namespace unicorv::client::util::cert
