/*
 * Checks that presets get the core defaults for the volumes and environment variables they carry,
 * and that nothing else in them changes. The first test calls the list defaulting function
 * directly on built records. The second starts from JSON and goes through a scheme, so it also
 * covers the registration of the defaults.
 */
#include <gtest/gtest.h>

#include "pkg/apis/extensions/testing/testing.h"
#include "pkg/apis/settings/v1alpha1/register.h"

namespace unicorv::pkg::apis::settings::v1alpha1 {
namespace {

TEST(PodPresetDefaultsTest, CarriedVolumesAndEnvGetCoreDefaults) {
  PodPreset p;
  api::Volume bare;
  bare.Name = "scratch";
  api::Volume secret;
  secret.Name = "s";
  secret.VolumeSource.Secret = api::SecretVolumeSource{};
  api::Volume rbd;
  rbd.Name = "r";
  rbd.VolumeSource.RBD = api::RBDVolumeSource{};
  // Monitors and image are filled in, while pool, user and keyring stay unset for the defaults to
  // supply.
  rbd.VolumeSource.RBD->CephMonitors = {"m"};
  rbd.VolumeSource.RBD->RBDImage = "img";
  p.Spec.Volumes = std::vector<api::Volume>{bare, secret, rbd};
  api::EnvVar from_field;
  from_field.Name = "NODE";
  from_field.ValueFrom = api::EnvVarSource{};
  from_field.ValueFrom->FieldRef = api::ObjectFieldSelector{};
  // The same variable with a version already set: "v2" must survive, while the unset one becomes
  // "v1".
  api::EnvVar named = from_field;
  named.ValueFrom->FieldRef->APIVersion = "v2";
  p.Spec.Env = std::vector<api::EnvVar>{from_field, named};
  p.Spec.VolumeMounts = std::vector<api::VolumeMount>{api::VolumeMount{}};
  // Copied before defaulting, to prove below that even a mount with nothing filled in comes back
  // unchanged.
  const auto mounts = p.Spec.VolumeMounts;

  PodPresetList list;
  // Going through the list also shows that defaulting reaches its items in place.
  list.Items = {p};
  SetObjectDefaults_PodPresetList(&list);
  const auto& got = list.Items[0].Spec;
  ASSERT_TRUE(got.Volumes && got.Env);
  // A volume that names no source at all becomes an emptyDir.
  EXPECT_TRUE((*got.Volumes)[0].VolumeSource.EmptyDir.has_value());
  EXPECT_EQ((*got.Volumes)[1].VolumeSource.Secret->DefaultMode, 420);
  EXPECT_EQ((*got.Volumes)[2].VolumeSource.RBD->RBDPool, "rbd");
  EXPECT_EQ((*got.Volumes)[2].VolumeSource.RBD->RadosUser, "admin");
  EXPECT_EQ((*got.Volumes)[2].VolumeSource.RBD->Keyring, "/etc/ceph/keyring");
  EXPECT_EQ((*got.Env)[0].ValueFrom->FieldRef->APIVersion, "v1");
  EXPECT_EQ((*got.Env)[1].ValueFrom->FieldRef->APIVersion, "v2");
  EXPECT_EQ(got.VolumeMounts, mounts);
  EXPECT_FALSE(got.EnvFrom.has_value());  // absent stays absent
}

}  // namespace
}  // namespace unicorv::pkg::apis::settings::v1alpha1

namespace unicorv::pkg::apis::settings::v1alpha1 {
namespace {

// The secret case sets an explicit mode of 0 beside a missing one: 0 is kept and only the missing
// one becomes 420. Likewise the rbd case keeps its pool "p" but gains user and keyring. In the
// projected case the default mode lands on the projected volume, not on the secret source inside
// it.
TEST(PodPresetDefaultsTest, ThroughTheScheme) {
  machinery::runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(&scheme).ok());
  // The helper takes a function on the preset; these cases have nothing to adjust.
  auto none = [](PodPreset*) {};
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", R"({})", R"({})"},
      {"bare volume", R"({"spec":{"volumes":[{"name":"v"}]}})",
       R"({"spec":{"volumes":[{"name":"v","emptyDir":{}}]}})"},
      {"secret modes", R"({"spec":{"volumes":[{"name":"a","secret":{}},{"name":"b","secret":{"defaultMode":0}}]}})",
       R"({"spec":{"volumes":[{"name":"a","secret":{"defaultMode":420}},{"name":"b","secret":{"defaultMode":0}}]}})"},
      {"rbd pool kept",
       R"({"spec":{"volumes":[{"name":"r","rbd":{"monitors":["m"],"image":"i","pool":"p"}}]}})",
       R"({"spec":{"volumes":[{"name":"r","rbd":{"monitors":["m"],"image":"i","pool":"p","user":"admin",
           "keyring":"/etc/ceph/keyring"}}]}})"},
      {"projected",
       R"({"spec":{"volumes":[{"name":"p","projected":{"sources":[{"secret":{"name":"s"}},
           {"downwardAPI":{"items":[{"path":"l","fieldRef":{"fieldPath":"metadata.labels"}}]}}]}}]}})",
       R"({"spec":{"volumes":[{"name":"p","projected":{"sources":[{"secret":{"name":"s"}},
           {"downwardAPI":{"items":[{"path":"l","fieldRef":{"apiVersion":"v1","fieldPath":"metadata.labels"}}]}}],
           "defaultMode":420}}]}})"},
      {"env and mounts untouched",
       R"({"spec":{"env":[{"name":"A","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}],
           "envFrom":[{"prefix":"P"}],"volumeMounts":[{"name":"v","mountPath":"/m"}]}})",
       R"({"spec":{"env":[{"name":"A","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}],
           "envFrom":[{"prefix":"P"}],"volumeMounts":[{"name":"v","mountPath":"/m"}]}})"},
  };
  for (const auto& c : cases) {
    // The wanted JSON is put through Canonical because its text holds line breaks and indentation
    // that a plain string comparison would trip over.
    EXPECT_EQ(extensions::testing::Defaulted<PodPreset>(scheme, c.in, none),
              extensions::testing::Canonical<PodPreset>(c.want))
        << c.name;
  }
}

}  // namespace
}  // namespace unicorv::pkg::apis::settings::v1alpha1
