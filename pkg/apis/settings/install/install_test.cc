/*
 * Decodes a v1alpha1 preset through the shared codecs and checks that the result is the internal
 * type with defaults already applied.
 */
#include "pkg/apis/settings/install/install.h"

#include <gtest/gtest.h>

#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::apis::settings {
namespace {

TEST(SettingsInstallTest, DecodedPresetsAreDefaulted) {
  api::install::InstallDefault();
  install::InstallDefault();
  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"settings.cvz.internal/v1alpha1","kind":"PodPreset","metadata":{"name":"p","namespace":"n"},)"
      R"("spec":{"selector":{},"volumes":[{"name":"v","secret":{"secretName":"s"}}],"envFrom":[{"prefix":"X_"}]}})",
      nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* p = decoded->object->As<PodPreset>();
  ASSERT_NE(p, nullptr);
  // The JSON gives no mode, so 420 can only come from defaulting.
  EXPECT_EQ((*p->Spec.Volumes)[0].VolumeSource.Secret->DefaultMode, 420);
  EXPECT_EQ((*p->Spec.EnvFrom)[0].Prefix, "X_");
  // The input has no env, and defaulting must not turn an absent list into an empty one.
  EXPECT_FALSE(p->Spec.Env.has_value());
}

}  // namespace
}  // namespace unicorv::pkg::apis::settings
