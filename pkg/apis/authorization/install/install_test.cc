/*
 * Installs the authorization group into the process-wide registry, then checks its REST mappings
 * and decodes one review. The mapping checks cover scope and preferred version for three kinds;
 * the decoding check goes from v1beta1 JSON to the internal type.
 */
#include "pkg/apis/authorization/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "pkg/api/register.h"
#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization {
namespace {

TEST(InstallTest, KindsAreMappedAndDecodedWithDefaults) {
  // Has to come first: the registry, mapper and codecs used below are process-wide and are read
  // after this call.
  install::InstallDefault();
  ASSERT_TRUE(api::Registry().IsRegistered(kGroupName));
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  {
    // No version is passed in, so the "v1" expected below shows the group's preference.
    auto m = mapper->RESTMappingFor({kGroupName, "SubjectAccessReview"});
    ASSERT_TRUE(m.ok()) << "SubjectAccessReview";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << "SubjectAccessReview";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1") << "SubjectAccessReview";
  }
  {
    auto m = mapper->RESTMappingFor({kGroupName, "SelfSubjectAccessReview"});
    ASSERT_TRUE(m.ok()) << "SelfSubjectAccessReview";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << "SelfSubjectAccessReview";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1") << "SelfSubjectAccessReview";
  }
  {
    // The only one of the three kinds expected to live in a namespace.
    auto m = mapper->RESTMappingFor({kGroupName, "LocalSubjectAccessReview"});
    ASSERT_TRUE(m.ok()) << "LocalSubjectAccessReview";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::NamespaceScope()) << "LocalSubjectAccessReview";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1") << "LocalSubjectAccessReview";
  }

  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"authorization.cvz.internal/v1beta1","kind":"SubjectAccessReview","spec":{"user":"u"}})", nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  // The unqualified name here is the internal type, so a non-null result shows that the v1beta1
  // input was converted and not just parsed.
  const auto* got = decoded->object->As<SubjectAccessReview>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Spec.User, "u");
}

}  // namespace
}  // namespace unicorv::pkg::apis::authorization
