#include "aggregator/client/informers/factory.h"

#include <gtest/gtest.h>

namespace unicorv::aggregator::client::informers {
namespace {

TEST(SharedInformerFactory, OneInformerPerKindAndOnlyTheInternalResourceByName) {
  ::unicorv::client::rest::Config config;
  config.Host = "https://127.0.0.1:1";  // never contacted: nothing is started
  auto cs = CS::NewForConfig(config);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  SharedInformerFactory f(*cs, std::chrono::minutes(5));
  auto accessor = f.Apiregistration().InternalVersion().APIServices();
  auto informer = accessor.Informer();
  EXPECT_EQ(f.Apiregistration().InternalVersion().APIServices().Informer(), informer);

  auto found = f.ForResource({api::kGroupName, "__internal", "apiservices"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Informer(), informer);
  // The generic lister reads the same cache; its not-found names the plural resource.
  auto [any, gerr] = found->Lister().Get("v1.missing.test");
  EXPECT_EQ(gerr.Text(), "apiservices.apiregistration.cvz.internal \"v1.missing.test\" not found");
  auto external = f.ForResource({api::kGroupName, "v1beta1", "apiservices"});
  ASSERT_FALSE(external.ok());
  EXPECT_EQ(external.status().message(), "no informer found for {apiregistration.cvz.internal v1beta1 apiservices}");

  // The lister's not-found names the singular resource of the group.
  auto [svc, err] = accessor.Lister().Get("v1.missing.test");
  EXPECT_EQ(svc, nullptr);
  EXPECT_EQ(err.Text(), "apiservice.apiregistration.cvz.internal \"v1.missing.test\" not found");
  EXPECT_TRUE(f.WaitForCacheSync(std::stop_token()).empty());  // nothing started
}

}  // namespace
}  // namespace unicorv::aggregator::client::informers
