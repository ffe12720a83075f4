/*
 * Installs the certificates group into the shared registry, then checks that the signing request
 * kind can be looked up and decoded.
 */
#include "pkg/apis/certificates/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "pkg/api/register.h"
#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::apis::certificates {
namespace {

TEST(InstallTest, KindsAreMappedAndDecodedWithDefaults) {
  install::InstallDefault();
  ASSERT_TRUE(api::Registry().IsRegistered(kGroupName));
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  {
    // No version is passed, so the mapper has to choose v1beta1 itself; the root scope means the
    // kind has no namespace.
    auto m = mapper->RESTMappingFor({kGroupName, "CertificateSigningRequest"});
    ASSERT_TRUE(m.ok()) << "CertificateSigningRequest";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << "CertificateSigningRequest";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1beta1") << "CertificateSigningRequest";
  }

  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"certificates.cvz.internal/v1beta1","kind":"CertificateSigningRequest","metadata":{"name":"c"}})", nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  // Decoding yields the internal type. The JSON has no spec, so these usages can only come from
  // v1beta1 defaulting ahead of conversion, which alone would give an empty list.
  const auto* got = decoded->object->As<CertificateSigningRequest>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Spec.Usages, (std::vector<std::string>{"digital signature", "key encipherment"}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::certificates
