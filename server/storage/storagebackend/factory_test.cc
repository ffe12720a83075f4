#include "server/storage/storagebackend/factory.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "server/storage/storagebackend/tls.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::storagebackend {
namespace {

namespace api = ::unicorv::pkg::api;
namespace clientv3 = ::unicorv::hoard::clientv3;

TEST(FactoryTest, Hoard3IsTheDefaultAndStoresValuesUnchanged) {
  testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  for (const char* type : {"", "hoard3"}) {
    Config c;
    c.Type = type;
    c.Prefix = "/registry";
    c.ServerList = {hoard.ClientURL()};
    c.Codec = testing::CoreProtobufCodec();
    auto b = Create(c);
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    api::ConfigMap cm;
    cm.ObjectMeta.Name = std::string("cm-") + type;
    cm.Data["k"] = "clear text";
    std::string key = "configmaps/ns/" + cm.ObjectMeta.Name;
    ASSERT_FALSE(b->Storage->Create(Context(), key, runtime::MakeObject(cm), nullptr, 0));

    auto raw_client = hoard.NewClient();
    auto raw = raw_client->kv().Get(clientv3::Context(), "/registry/" + key);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->kvs_size(), 1);
    std::string encoded;
    ASSERT_TRUE(c.Codec->Encode(*runtime::MakeObject(cm), &encoded).ok());
    EXPECT_EQ(raw->kvs(0).value(), encoded);
    (void)raw_client->Close();

    b->Destroy();
  }
}

// Marks every value it writes, to show where it is (not) used.
class Marking final : public value::Transformer {
 public:
  base::Result<value::FromStorageResult> TransformFromStorage(std::string_view data,
                                                              const value::Context&) const override {
    return value::FromStorageResult{std::string(data.substr(1)), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const value::Context&) const override {
    return "!" + std::string(data);
  }
};

TEST(FactoryTest, Hoard2StoresValuesWithoutTransformation) {
  testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  Config c;
  c.Type = "hoard2";
  c.Prefix = "/registry";
  c.ServerList = {hoard.ClientURL()};
  c.Codec = testing::CoreJSONCodec();
  c.Transformer = std::make_shared<Marking>();
  auto b = Create(c);
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  api::ConfigMap cm;
  cm.ObjectMeta.Name = "v2";
  ASSERT_FALSE(b->Storage->Create(Context(), "configmaps/ns/v2", runtime::MakeObject(cm), nullptr, 0));
  auto got = runtime::MakeObject(api::ConfigMap{});
  ASSERT_FALSE(b->Storage->Get(Context(), "configmaps/ns/v2", "", got, false));
  EXPECT_EQ(got->As<api::ConfigMap>()->ObjectMeta.Name, "v2");
  b->Destroy();

  // The version-3 backend does use it.
  c.Type = "hoard3";
  c.Codec = testing::CoreProtobufCodec();
  auto b3 = Create(c);
  ASSERT_TRUE(b3.ok());
  ASSERT_FALSE(b3->Storage->Create(Context(), "configmaps/ns/v3", runtime::MakeObject(cm), nullptr, 0));
  auto raw_client = hoard.NewClient();
  auto raw = raw_client->kv().Get(clientv3::Context(), "/registry/configmaps/ns/v3");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->kvs_size(), 1);
  EXPECT_EQ(raw->kvs(0).value()[0], '!');
  (void)raw_client->Close();
  b3->Destroy();
}

TEST(FactoryTest, RefusedConfigurations) {
  struct Case {
    const char* name;
    Config c;
    std::string want;
  } cases[] = {
      {"capitalised type", Config{.Type = "Hoard3", .ServerList = {"http://127.0.0.1:1"}},
       "unknown storage type: Hoard3"},
      {"no endpoints", Config{.Type = "hoard3"}, "hoardclient: no available endpoints"},
      {"certificate without key",
       Config{.ServerList = {"https://127.0.0.1:1"}, .CertFile = "/nonexistent/c.pem"},
       "KeyFile and CertFile must both be present[key: , cert: /nonexistent/c.pem]"},
      {"plain endpoint off this machine", Config{.ServerList = {"http://127.0.0.1:1", "http://10.1.2.3:2379"}},
       "refusing to reach the store at \"http://10.1.2.3:2379\" without TLS: only loopback endpoints may be plain"},
      {"bare endpoint off this machine without TLS", Config{.ServerList = {"10.1.2.3:2379"}},
       "refusing to reach the store at \"10.1.2.3:2379\" without TLS: only loopback endpoints may be plain"},
  };
  for (auto& c : cases) {
    c.c.Codec = testing::CoreProtobufCodec();
    auto b = Create(c.c);
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.status().message(), c.want) << c.name;
  }
  // A CA file that cannot be read fails the creation.
  Config ca{.ServerList = {"https://10.1.2.3:2379"}, .CAFile = "/nonexistent/ca.pem"};
  EXPECT_FALSE(Create(ca).ok());
}

TEST(TLSTest, PlainEndpointRules) {
  EXPECT_TRUE(CheckPlainEndpoints({"http://localhost:2379", "http://[::1]:1", "unix://sock", "127.0.0.1:5"}, false).ok());
  EXPECT_TRUE(CheckPlainEndpoints({"https://10.0.0.1:2379"}, false).ok());
  EXPECT_TRUE(CheckPlainEndpoints({"10.0.0.1:2379"}, true).ok());
  EXPECT_FALSE(CheckPlainEndpoints({"http://10.0.0.1:2379"}, true).ok());
  auto none = ClientTLS("", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace unicorv::server::storage::storagebackend
