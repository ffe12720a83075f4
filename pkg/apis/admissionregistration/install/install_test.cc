/*
 * Installs the group into the shared registry, then checks that the hook configuration kind maps
 * to v1alpha1 at root scope and that decoding its JSON yields the internal record with defaults
 * filled in.
 */
#include "pkg/apis/admissionregistration/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "pkg/api/register.h"
#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::pkg::apis::admissionregistration {
namespace {

TEST(InstallTest, KindsAreMappedAndDecodedWithDefaults) {
  install::InstallDefault();
  ASSERT_TRUE(api::Registry().IsRegistered(kGroupName));
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  {
    auto m = mapper->RESTMappingFor({kGroupName, "ExternalAdmissionHookConfiguration"});
    ASSERT_TRUE(m.ok()) << "ExternalAdmissionHookConfiguration";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << "ExternalAdmissionHookConfiguration";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1alpha1") << "ExternalAdmissionHookConfiguration";
  }

  // The hook in this JSON has no failurePolicy, so the "Ignore" expected below can only come from
  // defaulting during the decode. It also shows that v1alpha1 input ends up as the internal type,
  // since both versions share the same records.
  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"admissionregistration.cvz.internal/v1alpha1","kind":"ExternalAdmissionHookConfiguration","metadata":{"name":"c"},"externalAdmissionHooks":[{"name":"a.b.c"}]})", nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* got = decoded->object->As<ExternalAdmissionHookConfiguration>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ExternalAdmissionHooks.at(0).FailurePolicy, std::optional<std::string>("Ignore"));
}

}  // namespace
}  // namespace unicorv::pkg::apis::admissionregistration
