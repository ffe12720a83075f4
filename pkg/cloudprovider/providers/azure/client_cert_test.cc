#include "pkg/cloudprovider/azureauth/client_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "machinery/reflect/json.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/version/version.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Signing in with a client certificate: the token endpoint gets a signed
// assertion instead of a secret, and every request names the build.
TEST(AzureClientCertificate, SignsInAndEveryRequestCarriesTheUserAgent) {
  base::testing::TempDir tmp("azure_cert");
  fake::Bed b;
  std::string der, other_der, ec_der;
  const std::string file = tmp.path() + "/client.p12";
  std::ofstream(file, std::ios::binary) << fake::MakePkcs12(true, "pw", &der);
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
  std::ofstream(file, std::ios::binary) << fake::MakePkcs12(true, "pw", &other_der);
  b.cfg.AADClientCertPassword = "pw";
  EXPECT_THAT(make(), HasSubstr("HTTP 401"));
  std::ofstream(file, std::ios::binary) << fake::MakePkcs12(false, "pw", &ec_der);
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

// The assertion's claims are JSON whatever bytes the client id and the
// endpoint hold: control bytes and quotes are escaped the way JSON readers
// take them, and read back as given.
TEST(AzureClientCertificate, AssertionClaimsAreJsonForAnyClientId) {
  std::string der;
  auto cert = azureauth::DecodePkcs12(fake::MakePkcs12(true, "pw", &der), "pw");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  struct Case {
    std::string client_id, audience;
  } cases[] = {
      {"client-1", "https://login.example/tenant/oauth2/token"},
      {"client\a\u200b", "https://login.example/t\f"},
      {"quote\"back\\slash", "https://login.example/\x01\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    auto jwt = azureauth::ClientAssertion(*cert, c.client_id, c.audience, base::clock::Time{});
    ASSERT_TRUE(jwt.ok()) << jwt.status().message();
    const auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
    ASSERT_NE(dot1, dot2);
    std::string segment = jwt->substr(dot1 + 1, dot2 - dot1 - 1);
    for (char& ch : segment) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (segment.size() % 4) segment += '=';
    std::string claims_json;
    ASSERT_TRUE(machinery::reflect::Base64Decode(segment, &claims_json).ok());
    rapidjson::Document claims;
    claims.Parse(claims_json.data(), claims_json.size());
    ASSERT_FALSE(claims.HasParseError()) << claims_json;
    for (const auto& [key, want] : {std::pair{"iss", c.client_id}, {"sub", c.client_id}, {"aud", c.audience}}) {
      ASSERT_TRUE(claims.HasMember(key) && claims[key].IsString()) << key;
      EXPECT_EQ(std::string(claims[key].GetString(), claims[key].GetStringLength()), want) << key;
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::azure
