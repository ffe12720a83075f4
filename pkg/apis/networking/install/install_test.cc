/*
 * Runs the default networking install, then checks through the shared registry and codecs that
 * NetworkPolicy is namespaced, maps to v1 and decodes with its defaults filled in.
 */
#include "pkg/apis/networking/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "pkg/api/register.h"
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::apis::networking {
namespace {

TEST(InstallTest, KindsAreMappedAndDecodedWithDefaults) {
  install::InstallDefault();
  // The fatal ASSERT forms stop the test before a later step uses a null mapper or a failed
  // result.
  ASSERT_TRUE(api::Registry().IsRegistered(kGroupName));
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  {
    auto m = mapper->RESTMappingFor({kGroupName, "NetworkPolicy"});
    ASSERT_TRUE(m.ok()) << "NetworkPolicy";
    EXPECT_EQ(m.value.Scope, machinery::api::meta::NamespaceScope()) << "NetworkPolicy";
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1") << "NetworkPolicy";
  }

  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"networking.cvz.internal/v1","kind":"NetworkPolicy","metadata":{"name":"n"},"spec":{"ingress":[{"ports":[{"port":80}]}]}})", nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* got = decoded->object->As<NetworkPolicy>();
  ASSERT_NE(got, nullptr);
  // The input gives only port 80 and no protocol, so TCP here can come only from defaulting during
  // the decode.
  EXPECT_EQ(got->Spec.Ingress->at(0).Ports->at(0).Protocol, std::optional<std::string>("TCP"));
}

}  // namespace
}  // namespace unicorv::pkg::apis::networking
