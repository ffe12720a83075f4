/*
 * Pins the v1beta1 defaults and the JSON form of an empty definition. The defaulting function is
 * called directly on a record, with no scheme or decoder in between.
 */
#include "extensions-server/apis/apiextensions/v1beta1/register.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::extensions_server::apis::apiextensions::v1beta1 {
namespace {

// The cases cover values derived from the kind, values already set, which must survive, and a
// missing kind, where only the scope can be filled in.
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
    // Called on the whole definition rather than on its spec, so that the status can be checked as
    // well.
    SetDefaults_CustomResourceDefinition(&crd);
    EXPECT_EQ(crd.Spec.Scope, c.scope) << c.name;
    EXPECT_EQ(crd.Spec.Names.Singular, c.singular) << c.name;
    EXPECT_EQ(crd.Spec.Names.ListKind, c.list_kind) << c.name;
    EXPECT_TRUE(crd.Status.AcceptedNames.Singular.empty()) << c.name;  // accepted names never defaulted
  }
}

TEST(CustomResourceDefinitionJSON, NoConditionsIsNullAndAcceptedNamesAreWritten) {
  auto json = machinery::reflect::ToJson(CustomResourceDefinition{});
  ASSERT_TRUE(json.ok());
  // Looks for the status as a fragment, so the rest of the document may change; key order, the
  // null and the two empty names must match exactly.
  EXPECT_NE(json->find(R"("status":{"conditions":null,"acceptedNames":{"plural":"","kind":""}})"), std::string::npos)
      << *json;
}

}  // namespace
}  // namespace unicorv::extensions_server::apis::apiextensions::v1beta1
