/*
 * Checks how CompleteWithOptions readies a Store: which missing parts it refuses and in what
 * words, what it fills in from the options, and which storage keys come out. The tests start from
 * Base(), a store with its hand-set parts in place, and from Options(), whose decorator returns a
 * testing storage and can hand out the object key function it was given. That captured function
 * lets the last test compare the storage's key of an object with the store's own KeyFunc.
 */
#include <gtest/gtest.h>

#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/memory_storage.h"
#include "server/registry/generic/testing/widget_store.h"

namespace unicorv::server::registry::generic::registry {
namespace {

namespace request = ::unicorv::server::endpoints::request;
using testing::Widget;
using testing::WidgetList;

// Leaves unset what completion is to supply: key functions, storage, worker count and the garbage
// collection flag. The three strategies are one shared object, so a test that wants another scope
// puts in a strategy of its own.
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

// `key_of`, where given, is set to the object key function the storage is
// made with.
StoreOptions Options(std::string prefix, ObjectKeyFunc* key_of = nullptr) {
  auto o = std::make_shared<RESTOptions>();
  o->ResourcePrefix = std::move(prefix);
  o->DeleteCollectionWorkers = 4;
  o->EnableGarbageCollection = true;
  // The lambda holds the bare key_of pointer, so the variable behind it must live until completion
  // has run the decorator. Among the parameters only the key function is used.
  o->Decorator = [key_of](const runtime::ObjectCopier*, std::shared_ptr<const storage::storagebackend::Config>,
                          std::optional<int>, runtime::ObjectPtr, const std::string&, ObjectKeyFunc key,
                          std::function<runtime::ObjectPtr()>, storage::AttrFunc,
                          storage::TriggerPublisherFunc) -> base::Result<DecoratedStorage> {
    if (key_of) *key_of = std::move(key);
    return DecoratedStorage{std::make_shared<testing::MemoryStorage>(), [] {}};
  };
  return {o, nullptr, testing::WidgetAttrs};
}

TEST(CompleteTest, RefusesMissingParts) {
  struct Case {
    std::function<void(Store&, StoreOptions&)> change;
    std::string text;
  };
  // Each change breaks one requirement and leaves the rest met, so the text compared is that of
  // the check in question. Without a resource there is no name to quote, which is why the first
  // text prints the whole store instead.
  const std::vector<Case> cases = {
      {[](Store& s, StoreOptions&) { s.QualifiedResource = {}; },
       "store registry.Store{Copier:<nil>, NewFunc:<set>, NewListFunc:<set>, QualifiedResource:{Group:\"\", "
       "Resource:\"\"}, KeyRootFunc:<nil>, KeyFunc:<nil>, ObjectNameFunc:<nil>, TTLFunc:<nil>, PredicateFunc:<set>, "
       "EnableGarbageCollection:false, DeleteCollectionWorkers:0, Decorator:<nil>, CreateStrategy:<set>, "
       "AfterCreate:<nil>, UpdateStrategy:<set>, AfterUpdate:<nil>, DeleteStrategy:<set>, AfterDelete:<nil>, "
       "ReturnDeletedObject:false, ExportStrategy:<nil>, TableConvertor:<nil>, Storage:<nil>, DestroyFunc:<nil>, "
       "WatchCacheSize:<nil>} must have a non-empty qualified resource"},
      {[](Store& s, StoreOptions&) { s.NewFunc = nullptr; }, "store for widgets.apps must have NewFunc set"},
      {[](Store& s, StoreOptions&) { s.NewListFunc = nullptr; }, "store for widgets.apps must have NewListFunc set"},
      {[](Store& s, StoreOptions&) { s.KeyRootFunc = [](const Context&) { return std::string("/x"); }; },
       "store for widgets.apps must set both KeyRootFunc and KeyFunc or neither"},
      {[](Store& s, StoreOptions&) {
         // The message asks for either strategy, so both have to go to provoke it.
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
    // Store and options are built anew for each case, or one case's damage would carry over into
    // the next.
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
  // The namespace comes from the context alone: with "ns" the root is /widgets/ns, without one it
  // is /widgets, and a name is appended to the root.
  Context ctx = request::WithNamespace(Context(), "ns");
  EXPECT_EQ(s->KeyRootFunc(ctx), "/widgets/ns");
  EXPECT_EQ(s->KeyRootFunc(Context()), "/widgets");
  EXPECT_EQ(s->KeyFunc(ctx, "a").first, "/widgets/ns/a");

  auto cluster = Base();
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  // With a cluster-scoped strategy the same ctx, still carrying "ns", gives /nodes/n1.
  // UpdateStrategy stays the namespaced one from Base(), so the scope seen here follows
  // CreateStrategy.
  strategy->namespaced = false;
  cluster->CreateStrategy = strategy;
  // A worker count already set wins over the options: 2 stays 2 although Options() says 4.
  cluster->DeleteCollectionWorkers = 2;
  ASSERT_TRUE(cluster->CompleteWithOptions(Options("/nodes")).ok());
  EXPECT_EQ(cluster->DeleteCollectionWorkers, 2);
  EXPECT_EQ(cluster->KeyRootFunc(ctx), "/nodes");
  EXPECT_EQ(cluster->KeyFunc(ctx, "n1").first, "/nodes/n1");
}

// The storage's key of an object (what the watch cache files each event
// under) is the store's key of the object's name in its namespace, with
// the same refusals, whether the store made its key functions or was given
// them.
TEST(CompleteTest, AnObjectsStorageKeyIsItsNamesKeyInItsNamespace) {
  struct Case {
    std::string ns, name;
  };
  // Holds plain names and awkward ones: empty, with a slash, with a percent sign, and "..". No
  // result is written down for them, as the two key functions need only agree.
  const std::vector<Case> cases = {{"ns", "a"}, {"", "a"}, {"ns", ""}, {"ns", "a/b"}, {"ns", ".."},
                                   {"ns", "a%b"}, {"corv-system", "x.y-z"}};
  auto custom = [](Store& s) {
    // These keys differ in shape from the default ones, "/own/ns|a" against "/widgets/ns/a", so a
    // storage key that went round the given functions would show up as a mismatch.
    s.KeyRootFunc = [](const Context& ctx) { return "/own/" + std::string(request::NamespaceValue(ctx)); };
    s.KeyFunc = [](const Context& ctx, const std::string& name) -> std::pair<std::string, Error> {
      if (name.empty()) return {"", base::InvalidArgument("no name")};
      return {"/own/" + std::string(request::NamespaceValue(ctx)) + "|" + name, {}};
    };
  };
  for (bool namespaced : {true, false}) {
    for (bool own : {true, false}) {
      SCOPED_TRACE(std::string(namespaced ? "namespaced" : "cluster") + (own ? ", own keys" : ", given keys"));
      auto s = Base();
      auto strategy = std::make_shared<testing::WidgetStrategy>();
      strategy->namespaced = namespaced;
      s->CreateStrategy = strategy;
      s->UpdateStrategy = strategy;
      if (!own) custom(*s);
      // Empty until the decorator fills it during CompleteWithOptions; the assertion after that
      // call proves that the decorator ran.
      ObjectKeyFunc key_of;
      StoreOptions o = Options("widgets", &key_of);
      ASSERT_TRUE(s->CompleteWithOptions(o).ok());
      ASSERT_TRUE(key_of);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.ns + "/" + c.name);
        Widget w;
        w.ObjectMeta.Namespace = c.ns;
        w.ObjectMeta.Name = c.name;
        runtime::Object obj = runtime::Object::From(w);
        Context ctx;
        // In the cluster case the widget may still carry a namespace while the context has none,
        // so key_of has to leave the object's namespace out as well.
        if (namespaced) ctx = request::WithNamespace(ctx, c.ns);
        auto [want, want_err] = s->KeyFunc(ctx, c.name);
        auto [got, got_err] = key_of(obj);
        EXPECT_EQ(got, want);
        EXPECT_EQ(static_cast<bool>(got_err), static_cast<bool>(want_err));
        // The texts are compared only where both sides refused; a refusal on one side alone has
        // failed the check above.
        if (got_err && want_err) EXPECT_EQ(got_err.Text(), want_err.Text());
      }
    }
  }
}

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
