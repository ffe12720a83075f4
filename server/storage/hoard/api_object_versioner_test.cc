/*
 * Checks that versions survive the trip between number and metadata text, that types without
 * metadata are refused, and that versions compare as numbers.
 */
#include "server/storage/hoard/api_object_versioner.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"

namespace unicorv::server::storage::hoard {
namespace {

namespace api = ::unicorv::pkg::api;

runtime::ObjectPtr PodAt(std::string rv) {
  api::Pod p;
  p.ObjectMeta.ResourceVersion = std::move(rv);
  return runtime::MakeObject(std::move(p));
}

TEST(APIObjectVersionerTest, ObjectsAndLists) {
  const auto& v = Versioner();
  EXPECT_EQ(*v.ObjectResourceVersion(*PodAt("")), 0u);
  EXPECT_EQ(*v.ObjectResourceVersion(*PodAt("17")), 17u);
  EXPECT_FALSE(v.ObjectResourceVersion(*PodAt("x1")).ok());

  auto pod = PodAt("5");
  // Starting from "5" shows that revision 0 clears an existing version instead of leaving it or
  // writing "0".
  ASSERT_TRUE(v.UpdateObject(*pod, 0).ok());
  EXPECT_EQ(pod->As<api::Pod>()->ObjectMeta.ResourceVersion, "");
  ASSERT_TRUE(v.UpdateObject(*pod, 12).ok());
  EXPECT_EQ(pod->As<api::Pod>()->ObjectMeta.ResourceVersion, "12");

  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_TRUE(v.UpdateList(*list, 99).ok());
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, "99");
  auto bare = runtime::MakeObject(api::PodSpec{});
  // A PodSpec has neither object nor list metadata, so both updates must report an error.
  EXPECT_FALSE(v.UpdateObject(*bare, 1).ok());
  EXPECT_FALSE(v.UpdateList(*bare, 1).ok());
}

TEST(APIObjectVersionerTest, CompareIsNumeric) {
  const auto& v = Versioner();
  EXPECT_EQ(v.CompareResourceVersion(*PodAt(""), *PodAt("5")), -1);
  // As text "10" would sort below "9"; only a numeric compare gives 1.
  EXPECT_EQ(v.CompareResourceVersion(*PodAt("10"), *PodAt("9")), 1);
  EXPECT_EQ(v.CompareResourceVersion(*PodAt("7"), *PodAt("7")), 0);
}

}  // namespace
}  // namespace unicorv::server::storage::hoard
