#include "extensions-server/apis/apiextensions/v1beta1/register.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::extensions_server::apis::apiextensions::v1beta1 {
namespace {

TEST(CustomResourceDefinitionDefaults, ScopeSingularAndListKind) {
  struct Case {
    const char* name;
    CustomResourceDefinitionSpec in;
    std::string scope, singular, list_kind;
  } cases[] = {
      {"from the kind", {.Names = {.Plural = "foos", .Kind = "Foo"}}, "Namespaced", "foo", "FooList"},
      {"kept", {.Names = {.Plural = "foos", .Singular = "f", .Kind = "Foo", .ListKind = "Foos"}, .Scope = "Cluster"},
       "Cluster", "f", "Foos"},
      {"no kind", {.Names = {.Plural = "foos"}}, "Namespaced", "", ""},
  };
  for (auto& c : cases) {
    CustomResourceDefinition crd;
    crd.Spec = c.in;
    SetDefaults_CustomResourceDefinition(&crd);
    EXPECT_EQ(crd.Spec.Scope, c.scope) << c.name;
    EXPECT_EQ(crd.Spec.Names.Singular, c.singular) << c.name;
    EXPECT_EQ(crd.Spec.Names.ListKind, c.list_kind) << c.name;
    EXPECT_TRUE(crd.Status.AcceptedNames.Singular.empty()) << c.name;  // accepted names never defaulted
  }
}

// The scheme defaults a definition as it is decoded, and only a definition:
// the items of a list come through as they were sent.
TEST(CustomResourceDefinitionDefaults, SchemeDefaultsDefinitionsNotListItems) {
  machinery::runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(&scheme).ok());
  CustomResourceDefinition bare;
  bare.Spec.Names = {.Plural = "foos", .Kind = "Foo"};

  auto one = machinery::runtime::Object::From(bare);
  scheme.Default(&one);
  const auto* crd = one.As<CustomResourceDefinition>();
  ASSERT_NE(crd, nullptr);
  EXPECT_EQ(crd->Spec.Scope, "Namespaced");
  EXPECT_EQ(crd->Spec.Names.Singular, "foo");
  EXPECT_EQ(crd->Spec.Names.ListKind, "FooList");

  CustomResourceDefinitionList in;
  in.Items.push_back(bare);
  auto list = machinery::runtime::Object::From(in);
  scheme.Default(&list);
  const auto* got = list.As<CustomResourceDefinitionList>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].Spec.Scope, "");
  EXPECT_EQ(got->Items[0].Spec.Names.Singular, "");
  EXPECT_EQ(got->Items[0].Spec.Names.ListKind, "");
}

TEST(CustomResourceDefinitionJSON, NoConditionsIsNullAndAcceptedNamesAreWritten) {
  auto json = machinery::reflect::ToJson(CustomResourceDefinition{});
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("status":{"conditions":null,"acceptedNames":{"plural":"","kind":""}})"), std::string::npos)
      << *json;
}

}  // namespace
}  // namespace unicorv::extensions_server::apis::apiextensions::v1beta1
