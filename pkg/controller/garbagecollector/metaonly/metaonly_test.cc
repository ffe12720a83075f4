#include "pkg/controller/garbagecollector/metaonly/metaonly.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::controller::garbagecollector::metaonly {
namespace {

namespace unstructured = ::unicorv::machinery::apis::meta::v1::unstructured;

TEST(MetadataOnly, KeepsTypeAndObjectMetadataOnly) {
  auto decoded = unstructured::UnstructuredJSONSchemeInstance().Decode(
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"team","uid":"u-1",
          "finalizers":["orphan"],"deletionTimestamp":"2026-01-02T03:04:05Z",
          "ownerReferences":[{"apiVersion":"extensions/v1beta1","kind":"ReplicaSet","name":"rs","uid":"o-1",
                              "blockOwnerDeletion":true}]},
          "spec":{"containers":[{"name":"c","image":"busybox"}]},"status":{"phase":"Running"}})",
      nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* u = decoded->object->As<unstructured::Unstructured>();
  ASSERT_NE(u, nullptr);
  auto m = FromUnstructured(*u);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->TypeMeta.Kind, "Pod");
  EXPECT_EQ(m->TypeMeta.APIVersion, "v1");
  EXPECT_EQ(m->ObjectMeta.Name, "p");
  EXPECT_EQ(m->ObjectMeta.UID, "u-1");
  EXPECT_EQ(m->ObjectMeta.Finalizers, std::vector<std::string>{"orphan"});
  ASSERT_EQ(m->ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(m->ObjectMeta.OwnerReferences[0].BlockOwnerDeletion, true);
  EXPECT_NE(m->String().find("v1/Pod, name: p, DeletionTimestamp:2026"), std::string::npos) << m->String();
  MetadataOnlyObject none;
  none.TypeMeta = {"Pod", "v1"};
  none.ObjectMeta.Name = "q";
  EXPECT_EQ(none.String(), "v1/Pod, name: q, DeletionTimestamp:<nil>");
}

}  // namespace
}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
