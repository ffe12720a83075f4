#include <gtest/gtest.h>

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
  rbd.VolumeSource.RBD->CephMonitors = {"m"};
  rbd.VolumeSource.RBD->RBDImage = "img";
  p.Spec.Volumes = std::vector<api::Volume>{bare, secret, rbd};
  api::EnvVar from_field;
  from_field.Name = "NODE";
  from_field.ValueFrom = api::EnvVarSource{};
  from_field.ValueFrom->FieldRef = api::ObjectFieldSelector{};
  api::EnvVar named = from_field;
  named.ValueFrom->FieldRef->APIVersion = "v2";
  p.Spec.Env = std::vector<api::EnvVar>{from_field, named};
  p.Spec.VolumeMounts = std::vector<api::VolumeMount>{api::VolumeMount{}};
  const auto mounts = p.Spec.VolumeMounts;

  PodPresetList list;
  list.Items = {p};
  SetObjectDefaults_PodPresetList(&list);
  const auto& got = list.Items[0].Spec;
  ASSERT_TRUE(got.Volumes && got.Env);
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
