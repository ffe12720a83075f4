#include "pkg/cloudprovider/providers/azure/client_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/version/version.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A self-signed certificate of a fresh key (RSA or EC) in a PKCS#12 file
// sealed with `password`; `der` receives the certificate.
std::string MakePkcs12(bool rsa, const std::string& password, std::string* der) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client-1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* d = nullptr;
  int n = i2d_X509(cert.get(), &d);
  *der = std::string(reinterpret_cast<char*>(d), static_cast<size_t>(n));
  OPENSSL_free(d);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password.c_str(), "client", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  unsigned char* out = nullptr;
  n = i2d_PKCS12(p12.get(), &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

// Signing in with a client certificate: the token endpoint gets a signed
// assertion instead of a secret, and every request names the build.
TEST(AzureClientCertificate, SignsInAndEveryRequestCarriesTheUserAgent) {
  base::testing::TempDir tmp("azure_cert");
  fake::Bed b;
  std::string der, other_der, ec_der;
  const std::string file = tmp.path() + "/client.p12";
  std::ofstream(file, std::ios::binary) << MakePkcs12(true, "pw", &der);
  b.fake->TrustClientCertificate(der);
  b.cfg.AADClientSecret = "";
  b.cfg.AADClientCertPath = file;
  b.cfg.AADClientCertPassword = "pw";
  auto c = b.Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->InstanceType("node-1"), "Standard_D2");
  const std::string suffix = "; corvane-cloudprovider/" + version::Get().GitVersion;
  EXPECT_EQ(UserAgent(), kBaseUserAgent + suffix);
  EXPECT_EQ(b.fake->UserAgents(), std::set<std::string>{UserAgent()});

  Settings s;
  s.clock = &b.clock;
  auto make = [&] { return Cloud::New(b.cfg, ParseConfig("{}")->second, s).status().message(); };
  b.cfg.AADClientCertPassword = "wrong";
  EXPECT_THAT(make(), StartsWith("decoding the client certificate: decoding the PKCS#12 client certificate: "));
  // A key the service does not know for the client.
  std::ofstream(file, std::ios::binary) << MakePkcs12(true, "pw", &other_der);
  b.cfg.AADClientCertPassword = "pw";
  EXPECT_THAT(make(), HasSubstr("HTTP 401"));
  std::ofstream(file, std::ios::binary) << MakePkcs12(false, "pw", &ec_der);
  EXPECT_EQ(make(), "decoding the client certificate: PKCS#12 certificate must contain a RSA private key");
  b.cfg.AADClientCertPath = tmp.path() + "/missing.p12";
  EXPECT_THAT(make(), StartsWith("reading the client certificate from file " + tmp.path() + "/missing.p12: "));
  // A directory where the file belongs fails the same way.
  b.cfg.AADClientCertPath = tmp.path();
  EXPECT_EQ(make(), "reading the client certificate from file " + tmp.path() + ": read " + tmp.path() + ": Is a directory");
  // A path without a password is no credential; a secret wins over both.
  b.cfg.AADClientCertPassword = "";
  EXPECT_EQ(make(), "No credentials provided for AAD application client-1");
  b.cfg.AADClientSecret = fake::kClientSecret;
  b.cfg.AADClientCertPassword = "pw";
  EXPECT_TRUE(Cloud::New(b.cfg, ParseConfig("{}")->second, s).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::azure
