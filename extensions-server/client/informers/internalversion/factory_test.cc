/*
 * Checks the factory without a server: the clientset is built for an address nobody contacts, and
 * no informer is started. It compares the typed accessor with the lookup by name, then reads the
 * empty cache through both listers to pin their error texts.
 */
#include "extensions-server/client/informers/internalversion/factory.h"

#include <gtest/gtest.h>

namespace unicorv::extensions_server::client::informers::internalversion {
namespace {

TEST(SharedInformerFactory, OneInformerPerKindAndOnlyTheInternalResourceByName) {
  ::unicorv::client::rest::Config config;
  config.Host = "https://127.0.0.1:1";  // never contacted: nothing is started
  auto cs = CS::NewForConfig(config);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  SharedInformerFactory f(*cs, std::chrono::minutes(5));
  auto accessor = f.Apiextensions().InternalVersion().CustomResourceDefinitions();
  auto informer = accessor.Informer();
  // A second walk down the accessor chain must return the same informer, not a new one with its
  // own cache.
  EXPECT_EQ(f.Apiextensions().InternalVersion().CustomResourceDefinitions().Informer(), informer);

  auto found = f.ForResource({apis::apiextensions::kGroupName, "__internal", "customresourcedefinitions"});
  ASSERT_TRUE(found.ok());
  // Lookup by name must reach that same informer too.
  EXPECT_EQ(found->Informer(), informer);
  // The generic lister reads the same cache; its not-found names the plural resource.
  auto [any, gerr] = found->Lister().Get("missing.sample.test");
  EXPECT_EQ(gerr.Text(), "customresourcedefinitions.apiextensions.cvz.internal \"missing.sample.test\" not found");
  // The right group and resource with an external version is still refused.
  auto external = f.ForResource({apis::apiextensions::kGroupName, "v1beta1", "customresourcedefinitions"});
  ASSERT_FALSE(external.ok());
  EXPECT_EQ(external.status().message(),
            "no informer found for {apiextensions.cvz.internal v1beta1 customresourcedefinitions}");

  // The lister's not-found names the singular resource of the group.
  auto [crd, err] = accessor.Lister().Get("missing.sample.test");
  EXPECT_EQ(crd, nullptr);
  // Singular here, plural from the generic lister above: the two take their resource names from
  // different places.
  EXPECT_EQ(err.Text(), "customresourcedefinition.apiextensions.cvz.internal \"missing.sample.test\" not found");
  EXPECT_TRUE(f.WaitForCacheSync(std::stop_token()).empty());  // nothing started
}

}  // namespace
}  // namespace unicorv::extensions_server::client::informers::internalversion
