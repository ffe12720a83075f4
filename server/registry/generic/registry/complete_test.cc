#include <gtest/gtest.h>

#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/memory_storage.h"
#include "server/registry/generic/testing/widget_store.h"

namespace unicorv::server::registry::generic::registry {
namespace {

namespace request = ::unicorv::server::endpoints::request;
using testing::Widget;
using testing::WidgetList;

std::unique_ptr<Store> Base() {
  auto s = std::make_unique<Store>();
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  s->NewFunc = [] { return runtime::MakeObject(Widget{}); };
  s->NewListFunc = [] { return runtime::MakeObject(WidgetList{}); };
  s->QualifiedResource = {"apps", "widgets"};
  s->PredicateFunc = testing::WidgetPredicate;
  s->CreateStrategy = strategy;
  s->UpdateStrategy = strategy;
  s->DeleteStrategy = strategy;
  return s;
}

StoreOptions Options(std::string prefix) {
  auto o = std::make_shared<RESTOptions>();
  o->ResourcePrefix = std::move(prefix);
  o->DeleteCollectionWorkers = 4;
  o->EnableGarbageCollection = true;
  o->Decorator = [](const runtime::ObjectCopier*, std::shared_ptr<const storage::storagebackend::Config>, std::optional<int>,
                    runtime::ObjectPtr, const std::string&, ObjectKeyFunc, std::function<runtime::ObjectPtr()>,
                    storage::AttrFunc, storage::TriggerPublisherFunc) -> base::Result<DecoratedStorage> {
    return DecoratedStorage{std::make_shared<testing::MemoryStorage>(), [] {}};
  };
  return {o, nullptr, testing::WidgetAttrs};
}

TEST(CompleteTest, RefusesMissingParts) {
  struct Case {
    std::function<void(Store&, StoreOptions&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](Store& s, StoreOptions&) { s.NewFunc = nullptr; }, "store for widgets.apps must have NewFunc set"},
      {[](Store& s, StoreOptions&) { s.NewListFunc = nullptr; }, "store for widgets.apps must have NewListFunc set"},
      {[](Store& s, StoreOptions&) { s.KeyRootFunc = [](const Context&) { return std::string("/x"); }; },
       "store for widgets.apps must set both KeyRootFunc and KeyFunc or neither"},
      {[](Store& s, StoreOptions&) {
         s.CreateStrategy = nullptr;
         s.UpdateStrategy = nullptr;
       },
       "store for widgets.apps must have CreateStrategy or UpdateStrategy set"},
      {[](Store& s, StoreOptions&) { s.DeleteStrategy = nullptr; }, "store for widgets.apps must have DeleteStrategy set"},
      {[](Store&, StoreOptions& o) { o.RESTOptions = nullptr; }, "options for widgets.apps must have RESTOptions set"},
      {[](Store&, StoreOptions& o) { o.AttrFunc = nullptr; }, "options for widgets.apps must have AttrFunc set"},
      {[](Store&, StoreOptions& o) { o = Options("/"); }, "store for widgets.apps has an invalid prefix \"/\""},
      {[](Store&, StoreOptions& o) { o = Options(""); }, "store for widgets.apps has an invalid prefix \"\""},
  };
  for (const Case& c : cases) {
    auto s = Base();
    StoreOptions o = Options("widgets");
    c.change(*s, o);
    base::Status st = s->CompleteWithOptions(o);
    EXPECT_EQ(st.message(), c.text);
  }
}

TEST(CompleteTest, FillsKeysWorkersAndStorage) {
  auto s = Base();
  ASSERT_TRUE(s->CompleteWithOptions(Options("widgets")).ok());
  EXPECT_EQ(s->DeleteCollectionWorkers, 4);
  EXPECT_TRUE(s->EnableGarbageCollection);
  ASSERT_NE(s->Storage, nullptr);
  Context ctx = request::WithNamespace(Context(), "ns");
  EXPECT_EQ(s->KeyRootFunc(ctx), "/widgets/ns");
  EXPECT_EQ(s->KeyRootFunc(Context()), "/widgets");
  EXPECT_EQ(s->KeyFunc(ctx, "a").first, "/widgets/ns/a");

  auto cluster = Base();
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  strategy->namespaced = false;
  cluster->CreateStrategy = strategy;
  cluster->DeleteCollectionWorkers = 2;
  ASSERT_TRUE(cluster->CompleteWithOptions(Options("/nodes")).ok());
  EXPECT_EQ(cluster->DeleteCollectionWorkers, 2);
  EXPECT_EQ(cluster->KeyRootFunc(ctx), "/nodes");
  EXPECT_EQ(cluster->KeyFunc(ctx, "n1").first, "/nodes/n1");
}

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
