// The secret and config map managers of an agent without an API client (a
// stand-alone node): a pod naming one is registered, and its reads fail.
#include <gtest/gtest.h>

#include "pkg/corvlet/configmap/configmap_manager.h"
#include "pkg/corvlet/secret/secret_manager.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;

TEST(CachingManagers, WithoutAnAPIClientReadsFail) {
  v1::Pod pod;
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.Name = "static";
  v1::Volume s, c;
  s.VolumeSource.Secret.emplace().SecretName = "creds";
  c.VolumeSource.ConfigMap.emplace().LocalObjectReference.Name = "settings";
  pod.Spec.Volumes = {s, c};

  auto secrets = secret::NewCachingSecretManager(nullptr, {});
  secrets->RegisterPod(pod);
  auto [secret, serr] = secrets->Get("ns", "creds");
  EXPECT_FALSE(secret.has_value());
  EXPECT_EQ(serr.Text(), "no API client to fetch secret \"ns\"/\"creds\" from");

  auto maps = configmap::NewCachingConfigMapManager(nullptr, {});
  maps->RegisterPod(pod);
  auto [map, merr] = maps->Get("ns", "settings");
  EXPECT_FALSE(map.has_value());
  EXPECT_EQ(merr.Text(), "no API client to fetch configmap \"ns\"/\"settings\" from");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
