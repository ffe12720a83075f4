/*
 * Checks what installing the storage group sets up: the REST mapping of StorageClass and the
 * decoding of its v1beta1 form into the internal type.
 */
#include "pkg/apis/storage/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "machinery/reflect/json.h"
#include "pkg/api/register.h"
#include "pkg/apis/storage/types.h"

namespace unicorv::pkg::apis::storage {
namespace {

TEST(StorageInstallTest, StorageClassIsClusterScopedAndPrefersV1) {
  install::InstallDefault();
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  // Only group and kind are given, so the version in the answer is the group's preferred one.
  auto m = mapper->RESTMappingFor({kGroupName, "StorageClass"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope());
  EXPECT_EQ(m.value.GroupVersionKind.Version, "v1");

  // Uses v1beta1 on purpose: preferring v1 must not stop the older version from being decoded.
  auto decoded = api::Codecs().UniversalDecoder()->Decode(
      R"({"apiVersion":"storage.cvz.internal/v1beta1","kind":"StorageClass","metadata":{"name":"s"},)"
      R"("provisioner":"p","parameters":{}})",
      nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* sc = decoded->object->As<StorageClass>();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->Provisioner, "p");
  EXPECT_TRUE(sc->Parameters.has_value());  // present but empty stays present
}

}  // namespace
}  // namespace unicorv::pkg::apis::storage
