#include "plugin/pkg/admission/listers/informers/sources.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/v1/types.h"

namespace unicorv::plugin::pkg::admission::listers::informers {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;
using namespace std::chrono_literals;

// The caches filled by hand: the factory is never started, so no request
// leaves the test.
class SourcesTest : public ::testing::Test {
 protected:
  SourcesTest() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    client_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(client_, 0s);
    sources_ = NewSources(*factory_, client_);
  }
  template <typename T>
  void Put(std::shared_ptr<client::tools::cache::SharedIndexInformer> informer, T obj) {
    ASSERT_TRUE(informer->GetIndexer()->Add(std::make_shared<const machinery::runtime::Object>(
                    machinery::runtime::Object::From(std::move(obj))))
                    .ok());
  }

  std::shared_ptr<client::corvane::Clientset> client_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<Sources> sources_;
};

TEST_F(SourcesTest, CachedReadsInTheInternalForm) {
  EXPECT_FALSE(sources_->synced());
  auto core = factory_->Core().V1();
  api::LimitRange lr;
  lr.ObjectMeta.Name = "limits";
  lr.ObjectMeta.Namespace = "team";
  Put(core.LimitRanges().Informer(), lr);
  api::ServiceAccount sa;
  sa.ObjectMeta.Name = "default";
  sa.ObjectMeta.Namespace = "team";
  Put(core.ServiceAccounts().Informer(), sa);
  v1::Secret secret;
  secret.ObjectMeta.Name = "token";
  secret.ObjectMeta.Namespace = "team";
  secret.Type = api::kSecretTypeServiceAccountToken;
  secret.StringData = {{"token", "abc"}};
  Put(core.Secrets().Informer(), secret);
  ::unicorv::pkg::apis::storage::StorageClass sc;
  sc.ObjectMeta.Name = "fast";
  Put(factory_->Storage().V1().StorageClasses().Informer(), sc);

  auto ranges = sources_->limit_ranges->List("team");
  ASSERT_FALSE(ranges.err);
  ASSERT_EQ(ranges.value.size(), 1u);
  EXPECT_EQ(ranges.value[0].ObjectMeta.Name, "limits");
  EXPECT_TRUE(sources_->limit_ranges->List("other").value.empty());

  EXPECT_EQ(sources_->service_accounts->Get("team", "default").value.ObjectMeta.Name, "default");
  auto missing = sources_->service_accounts->Get("team", "ghost");
  EXPECT_TRUE(machinery::api::errors::IsNotFound(missing.err)) << missing.err.Text();

  auto secrets = sources_->secrets->List("team");
  ASSERT_EQ(secrets.value.size(), 1u);
  // Converted: the write-only string data is folded into the data.
  EXPECT_EQ(secrets.value[0].Data.at("token").data, "abc");
  EXPECT_EQ(sources_->storage_classes->List().value.size(), 1u);
  ::unicorv::pkg::apis::settings::PodPreset preset;
  preset.ObjectMeta.Name = "db";
  preset.ObjectMeta.Namespace = "team";
  Put(factory_->Settings().V1alpha1().PodPresets().Informer(), preset);
  EXPECT_EQ(sources_->pod_presets->List("team").value.size(), 1u);
  ASSERT_NE(sources_->quotas, nullptr);
  ASSERT_NE(sources_->pods, nullptr);
  ASSERT_NE(sources_->namespaces, nullptr);
  ASSERT_NE(sources_->admission_hooks, nullptr);
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::listers::informers
