#include "client/tools/cache/listers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"
#include "client/tools/cache/test_objects.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::tools::cache {
namespace {

using machinery::labels::Selector;
using testing::MakePod;

ObjectRef Labelled(std::string ns, std::string name, std::string app) {
  pkg::api::v1::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.Labels["app"] = std::move(app);
  return runtime::MakeObject(std::move(p));
}

std::vector<std::string> Keys(const std::vector<ObjectRef>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(*MetaNamespaceKeyFunc(Item(o)));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ByNamespace(const Indexer& idx, const std::string& ns, const Selector& sel) {
  std::vector<ObjectRef> got;
  EXPECT_TRUE(ListAllByNamespace(idx, ns, sel, [&](const ObjectRef& o) { got.push_back(o); }).ok());
  return Keys(got);
}

// A namespace's listing is the same through the "namespace" index and, on a
// cache without it, through a full scan that says so.
TEST(ListAllByNamespaceTest, TheIndexAndTheScanFindTheSameObjects) {
  auto indexed = NewIndexer(MetaNamespaceKeyFunc, {{kNamespaceIndex, MetaNamespaceIndexFunc}});
  auto plain = NewIndexer(MetaNamespaceKeyFunc, {});
  for (const auto& o : {Labelled("a", "web", "web"), Labelled("a", "db", "db"), Labelled("b", "web", "web"),
                        Labelled("", "cluster", "web")}) {
    ASSERT_TRUE(indexed->Add(Item(o)).ok());
    ASSERT_TRUE(plain->Add(Item(o)).ok());
  }
  auto web = *machinery::labels::Parse("app=web");
  struct Case {
    std::string ns;
    const Selector* sel;
    std::vector<std::string> keys;
  };
  const Selector all = Selector::Everything();
  for (const Case& c : {Case{"a", &web, {"a/web"}}, Case{"a", &all, {"a/db", "a/web"}}, Case{"c", &all, {}},
                        Case{"", &web, {"a/web", "b/web", "cluster"}}}) {
    SCOPED_TRACE(c.ns + " " + c.sel->String());
    EXPECT_EQ(ByNamespace(*indexed, c.ns, *c.sel), c.keys);
    base::testing::LogCapture logs;
    EXPECT_EQ(ByNamespace(*plain, c.ns, *c.sel), c.keys);
    // Only a real namespace asks the index.
    EXPECT_EQ(logs.Has("can not retrieve list of objects using index : Index with name namespace does not exist"),
              !c.ns.empty())
        << ::testing::PrintToString(logs.Lines());
  }
}

// An item without object metadata stops the walk with the accessor's error;
// what was handed on before stays handed on. A bare key or a record without
// metadata is such an item.
TEST(ListAllTest, AnItemWithoutMetadataStopsTheWalk) {
  for (const Item& odd : {Item(runtime::MakeObject(pkg::api::v1::PodList{})), Item::ExplicitKey("ns/zz")}) {
    SCOPED_TRACE(odd.Describe());
    // The odd item sorts last under its key.
    auto idx = NewIndexer(
        [](const Item& i) -> base::Result<std::string> {
          auto k = MetaNamespaceKeyFunc(i);
          return k.ok() ? k : base::Result<std::string>(std::string("ns/zz"));
        },
        {});
    ASSERT_TRUE(idx->Add(Item(MakePod("ns", "a"))).ok());
    ASSERT_TRUE(idx->Add(odd).ok());
    std::vector<ObjectRef> passed;
    auto append = [&](const ObjectRef& o) { passed.push_back(o); };
    base::Status s = ListAll(*idx, Selector::Everything(), append);
    EXPECT_EQ(s.message(), "object does not implement the Object interfaces");
    EXPECT_EQ(Keys(passed), (std::vector<std::string>{"ns/a"}));
    passed.clear();
    EXPECT_EQ(ListAllByNamespace(*idx, "ns", Selector::Everything(), append).message(),
              "object does not implement the Object interfaces");
    EXPECT_EQ(Keys(passed), (std::vector<std::string>{"ns/a"}));

    // The generic lister hands the error on beside what it collected.
    auto [objs, err] = GenericLister(idx, {"", "pods"}).List(Selector::Everything());
    EXPECT_EQ(err.Text(), "object does not implement the Object interfaces");
    EXPECT_EQ(Keys(objs), (std::vector<std::string>{"ns/a"}));
  }
}

TEST(GenericListerTest, NotFoundNamesTheBareName) {
  auto idx = NewIndexer(MetaNamespaceKeyFunc, {{kNamespaceIndex, MetaNamespaceIndexFunc}});
  ASSERT_TRUE(idx->Add(Item(MakePod("ns", "a"))).ok());
  ASSERT_TRUE(idx->Add(Item(MakePod("", "top"))).ok());
  GenericLister lister(idx, {"", "pods"});
  EXPECT_TRUE(lister.Get("top").first);
  EXPECT_FALSE(lister.Get("ns/a").second);  // the bare-name lister reads keys as they are
  EXPECT_TRUE(lister.ByNamespace("ns").Get("a").first);
  auto [none, err] = lister.ByNamespace("other").Get("a");
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(machinery::api::errors::IsNotFound(err));
  EXPECT_EQ(err.Text(), "pods \"a\" not found");
}

}  // namespace
}  // namespace unicorv::client::tools::cache
