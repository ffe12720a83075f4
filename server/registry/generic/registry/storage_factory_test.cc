// A store wired through the REST options to a real embedded Hoard, bare and
// behind the watch cache.
#include "server/registry/generic/registry/storage_factory.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/registry/generic/testing/widget_store.h"
#include "server/storage/storagebackend/config.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::registry::generic::registry {
namespace {

namespace request = ::unicorv::server::endpoints::request;
using testing::AsWidget;
using testing::NewWidget;

// Holds an embedded Hoard and one configuration that points at it. Stores built from Options share
// both, so what one store writes under /registry another can read.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    auto c = std::make_shared<storage::storagebackend::Config>();
    c->Type = storage::storagebackend::kStorageTypeHoard3;
    c->Prefix = "/registry";
    c->ServerList = {hoard_.ClientURL()};
    c->Codec = testing::Codec();
    c->Copier = &testing::Scheme();
    config_ = c;
  }

  testing::WidgetStoreOptions Options(StorageDecorator d) {
    testing::WidgetStoreOptions o;
    o.decorator = std::move(d);
    o.config = config_;
    return o;
  }

  storage::testing::EmbeddedStore hoard_;
  std::shared_ptr<const storage::storagebackend::Config> config_;
  // NamespaceKeyFunc refuses a request without a namespace, so the context carries the one the
  // widgets are made in.
  Context ctx_ = request::WithNamespace(Context(), "ns");
};

// Writes through the bare store and reads through the cached one, so what the cached store returns
// has come by way of the shared backend.
TEST_F(WiringTest, BothDecoratorsServeTheSameStore) {
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  auto bare = testing::NewWidgetStore(nullptr, strategy, Options(UndecoratedStorage));
  auto cached = testing::NewWidgetStore(nullptr, strategy, Options(StorageWithCacher(100)));

  // Opened before the create, so that the event taken below stems from a write made while the
  // watch was running.
  auto [w, werr] = cached->Watch(ctx_, nullptr);
  ASSERT_FALSE(werr) << werr.Text();
  auto [created, err] = bare->Create(ctx_, NewWidget("ns", "a"), false);
  ASSERT_FALSE(err) << err.Text();

  // The cache sees the write of the other store through the one store watch.
  auto ev = w->ResultChan().Take();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(AsWidget(ev->object).ObjectMeta.Name, "a");
  w->Stop();

  // A versioned read is served from memory once the cache has the version.
  metav1::GetOptions at;
  at.ResourceVersion = AsWidget(created).ObjectMeta.ResourceVersion;
  auto [got, gerr] = cached->Get(ctx_, "a", at);
  ASSERT_FALSE(gerr) << gerr.Text();
  // Equal UIDs show that this is the very object created above, and not merely one of the same
  // name.
  EXPECT_EQ(AsWidget(got).ObjectMeta.UID, AsWidget(created).ObjectMeta.UID);

  metainternalversion::ListOptions lo;
  lo.ResourceVersion = "0";
  auto [list, lerr] = cached->List(ctx_, &lo);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(list->As<testing::WidgetList>()->Items.size(), 1u);

  // Each store got its own storage from its decorator, so both destroy functions have to run.
  cached->DestroyFunc();
  bare->DestroyFunc();
}

TEST_F(WiringTest, RefusesWhatCannotBeBuilt) {
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  // The default of 100 is valid, so the refusal shows that the store's own size is the one
  // checked.
  for (int size : {0, -1}) {
    auto o = Options(StorageWithCacher(100));
    o.watch_cache_size = size;
    auto s = testing::TryNewWidgetStore(nullptr, strategy, o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), "watch cache size for /testing.unicorv.io/widgets must be at least 1, got " +
                                        std::to_string(size));
  }
  // No size is requested here, so the default itself is refused.
  EXPECT_FALSE(testing::TryNewWidgetStore(nullptr, strategy, Options(StorageWithCacher(0))).ok());

  // config_ points to a const object that the fixture hands to its other stores, so the bad type
  // goes into a copy.
  auto bad = std::make_shared<storage::storagebackend::Config>(*config_);
  bad->Type = "floppy";
  auto o = Options(UndecoratedStorage);
  o.config = bad;
  auto s = testing::TryNewWidgetStore(nullptr, strategy, o);
  ASSERT_FALSE(s.ok());
  // The message spells out the configuration, so the expected text takes the server's address from
  // the fixture.
  EXPECT_EQ(s.status().message(),
            "Unable to create storage backend: config ({Type:floppy Prefix:/registry ServerList:[" +
                hoard_.ClientURL() + "]}), err (unknown storage type: floppy)");
}

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
