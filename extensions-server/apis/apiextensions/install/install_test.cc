/*
 * Installs the definition group into a fresh registry, manager and scheme and checks the result
 * from outside. One test asks the scheme which kinds it recognizes and the REST mapper which of
 * them it maps. The other decodes JSON through a codec factory over the same scheme, to see where
 * defaulting applies and where it does not.
 */
#include "extensions-server/apis/apiextensions/install/install.h"

#include <gtest/gtest.h>

#include "extensions-server/apis/apiextensions/types.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::extensions_server::apis::apiextensions {
namespace {

namespace runtime = machinery::runtime;

// Each test gets a new fixture, so the group is installed exactly once into each registry, manager
// and scheme. Install receives plain pointers to these members, which live until the test ends.
class DefinitionGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
    install::Install(&registry_, manager_.get(), &scheme_);
  }
  machinery::machinery::announced::APIGroupFactoryRegistry registry_;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager_;
  runtime::Scheme scheme_;
};

// The group's REST mapping holds its own kinds only, the definition as a
// cluster-scoped kind, and not the meta kinds the wire version also knows.
TEST_F(DefinitionGroupTest, MapsTheDefinitionClusterScopedAndNoMetaKinds) {
  const runtime::GroupVersion v1beta1(kGroupName, "v1beta1");
  EXPECT_TRUE(manager_->IsEnabledVersion(v1beta1));
  for (const char* kind : {"CustomResourceDefinition", "CustomResourceDefinitionList"}) {
    EXPECT_TRUE(scheme_.Recognizes({kGroupName, "v1beta1", kind})) << kind;
    // The same two kinds must be known under the internal version too, which is registered by a
    // separate function from the v1beta1 one.
    EXPECT_TRUE(scheme_.Recognizes({kGroupName, runtime::kAPIVersionInternal, kind})) << kind;
  }
  // The wire version carries the common option and event kinds.
  EXPECT_TRUE(scheme_.Recognizes({kGroupName, "v1beta1", "ListOptions"}));

  auto group = manager_->Group(kGroupName);
  ASSERT_TRUE(group.ok()) << group.status().message();
  auto crd = group->RESTMapper->RESTMappingFor({kGroupName, "CustomResourceDefinition"});
  ASSERT_TRUE(crd.ok());
  // Root scope comes from the RootScopedKinds given at installation, and the resource name is the
  // kind in lower case and plural.
  EXPECT_EQ(crd.value.Scope, machinery::api::meta::RootScope());
  EXPECT_EQ(crd.value.Resource, "customresourcedefinitions");
  EXPECT_EQ(crd.value.GroupVersionKind.Version, "v1beta1");
  for (const char* kind : {"ListOptions", "WatchEvent", "DeleteOptions"}) {
    // Being known to the scheme is not enough for a mapping: ListOptions is recognized above under
    // v1beta1 and still must have no REST resource here.
    EXPECT_FALSE(group->RESTMapper->RESTMappingFor({kGroupName, kind}).ok()) << kind;
  }
}

// Decoding defaults a definition; the items of a decoded list stay as sent.
TEST_F(DefinitionGroupTest, DecodingDefaultsDefinitionsButNotListItems) {
  runtime::serializer::CodecFactory codecs(&scheme_);
  auto one = codecs.UniversalDecoder()->Decode(
      R"({"apiVersion":"apiextensions.cvz.internal/v1beta1","kind":"CustomResourceDefinition",)"
      R"("metadata":{"name":"foos.example.com"},"spec":{"group":"example.com","version":"v1",)"
      R"("names":{"plural":"foos","kind":"Foo"}}})",
      nullptr, nullptr);
  ASSERT_TRUE(one.ok()) << one.status().message();
  // The cast to the shared record works whichever version the decoder returns, as the internal and
  // v1beta1 forms are one C++ type.
  const auto* crd = one->object->As<CustomResourceDefinition>();
  ASSERT_NE(crd, nullptr);
  // The JSON gives neither scope, singular nor list kind, so these three values come from the
  // defaults: kind "Foo" yields "foo" and "FooList".
  EXPECT_EQ(crd->Spec.Scope, kNamespaceScoped);
  EXPECT_EQ(crd->Spec.Names.Singular, "foo");
  EXPECT_EQ(crd->Spec.Names.ListKind, "FooList");
  EXPECT_TRUE(crd->Status.AcceptedNames.Plural.empty());
  // Conditions missing from the input stay absent and do not turn into an empty list.
  EXPECT_FALSE(crd->Status.Conditions.has_value());

  auto list = codecs.UniversalDecoder()->Decode(
      R"({"apiVersion":"apiextensions.cvz.internal/v1beta1","kind":"CustomResourceDefinitionList",)"
      R"("items":[{"metadata":{"name":"foos.example.com"},"spec":{"names":{"plural":"foos","kind":"Foo"}}}]})",
      nullptr, nullptr);
  ASSERT_TRUE(list.ok()) << list.status().message();
  const auto* items = list->object->As<CustomResourceDefinitionList>();
  ASSERT_NE(items, nullptr);
  // Must stop the test on failure, because the checks below index the first item.
  ASSERT_EQ(items->Items.size(), 1u);
  // The defaulting function is registered for the single definition and not for the list, so an
  // item without a scope keeps an empty one.
  EXPECT_EQ(items->Items[0].Spec.Scope, "");
  EXPECT_EQ(items->Items[0].Spec.Names.Singular, "");
  EXPECT_EQ(items->Items[0].Spec.Names.ListKind, "");
}

}  // namespace
}  // namespace unicorv::extensions_server::apis::apiextensions
