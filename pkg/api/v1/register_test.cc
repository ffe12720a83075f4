/*
 * These tests register the v1 kinds, and then the internal ones, on a fresh scheme per test, and
 * check what the scheme makes of them. The first looks kinds up by name and compares their record
 * types. The second sends an internal object through ConvertToVersion.
 */
#include "pkg/api/v1/register.h"

#include "gtest/gtest.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace runtime = machinery::runtime;
using machinery::reflect::TypeOf;

TEST(Register, V1KindsResolveToTheirRecords) {
  runtime::Scheme s;
  ASSERT_TRUE(AddToScheme(&s).ok());
  auto v1 = s.KnownTypes(SchemeGroupVersion());
  EXPECT_EQ(v1.at("Pod"), TypeOf<v1::Pod>());
  EXPECT_EQ(v1.at("PodList"), TypeOf<v1::PodList>());
  EXPECT_EQ(v1.at("Secret"), TypeOf<v1::Secret>());
  EXPECT_EQ(v1.at("Service"), TypeOf<Service>());
  EXPECT_EQ(v1.at("List"), TypeOf<List>());
  EXPECT_EQ(v1.at("Status"), TypeOf<metav1::Status>());
  EXPECT_TRUE(v1.count("WatchEvent"));
  EXPECT_TRUE(v1.count("ConfigMapList"));
  EXPECT_TRUE(s.Recognizes({"", runtime::kAPIVersionInternal, "WatchEvent"}));
  // The internal kinds come only with the internal entry.
  EXPECT_FALSE(s.Recognizes({"", runtime::kAPIVersionInternal, "Pod"}));
  // The internal group joins the same scheme, so "Pod" now names two record types, told apart by
  // group version.
  ASSERT_TRUE(api::AddToScheme(&s).ok());
  EXPECT_EQ(s.KnownTypes(api::SchemeGroupVersion()).at("Pod"), TypeOf<api::Pod>());
  EXPECT_EQ(s.KnownTypes(api::SchemeGroupVersion()).size(), 44u + 1u);  // and WatchEvent
}

TEST(Register, ConvertToVersionOfASharedRecordSetsTheKind) {
  runtime::Scheme s;
  ASSERT_TRUE(api::AddToScheme(&s).ok());
  ASSERT_TRUE(AddToScheme(&s).ok());
  api::Namespace ns;
  ns.ObjectMeta.Name = "team";
  // Namespace is one C++ type in both forms, so the name comes through as it was and the type
  // metadata shows which version was asked for.
  auto out = s.ConvertToVersion(runtime::MakeObject(ns), SchemeGroupVersion());
  ASSERT_TRUE(out.ok()) << out.status().message();
  const auto* got = (*out)->As<Namespace>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ObjectMeta.Name, "team");
  EXPECT_EQ(got->TypeMeta.APIVersion, "v1");
  EXPECT_EQ(got->TypeMeta.Kind, "Namespace");
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
