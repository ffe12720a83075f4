/*
 * Tests the key functions, the indexed store and the printed forms of items. Most store tests go
 * through the public Indexer built by NewIndexer, then read back both the items and the index key
 * sets, since a write has to keep the two in step. Object identity is checked by address, because
 * stores keep the object they are given. Failures are provoked with objects that wrap a plain
 * integer and so have no metadata, or with index functions that return an error.
 */
#include "client/tools/cache/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "client/tools/cache/test_objects.h"
#include "client/tools/cache/upsert.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {
namespace {

using testing::MakePod;
using testing::NameOf;

// Keeps the order of the items, so a test can check the order of a result as well as its content.
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(NameOf(i));
  return out;
}

TEST(KeysTest, KeysAndSplits) {
  EXPECT_EQ(*MetaNamespaceKeyFunc(Item(MakePod("ns", "a"))), "ns/a");
  EXPECT_EQ(*MetaNamespaceKeyFunc(Item(MakePod("", "node-a"))), "node-a");
  EXPECT_EQ(*MetaNamespaceKeyFunc(Item::ExplicitKey("x/y")), "x/y");
  // An integer is a valid runtime object but has no metadata, so no key can be derived from it.
  auto none = MetaNamespaceKeyFunc(Item(std::make_shared<const runtime::Object>(runtime::Object::From(7))));
  ASSERT_FALSE(none.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message belongs to the accessor.
  EXPECT_EQ(none.status().message().rfind("object has no meta: ", 0), 0u);

  struct Case {
    std::string key, ns, name;
    bool ok;
  } cases[] = {{"ns/a", "ns", "a", true}, {"node-a", "", "node-a", true}, {"", "", "", true},
               {"/x", "", "x", true},     {"a/b/c", "", "", false}};
  for (const auto& c : cases) {
    auto r = SplitMetaNamespaceKey(c.key);
    ASSERT_EQ(r.ok(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(r->ns, c.ns) << c.key;
      EXPECT_EQ(r->name, c.name) << c.key;
    } else {
      // The expected text is spelled out because "a/b/c" is the only row that fails.
      EXPECT_EQ(r.status().message(), "unexpected key format: \"a/b/c\"");
    }
  }
}

// Each test gets a new store with the one namespace index, so nothing stored by one test is seen
// by another.
class IndexerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Indexer> store_ =
      NewIndexer(MetaNamespaceKeyFunc, Indexers{{kNamespaceIndex, MetaNamespaceIndexFunc}});
};

TEST_F(IndexerTest, StoresTheVeryObjectAndKeepsIndexesCurrent) {
  ObjectRef a = MakePod("ns", "a");
  ASSERT_TRUE(store_->Add(Item(a)).ok());
  ASSERT_TRUE(store_->Add(Item(MakePod("ns", "b"))).ok());
  ASSERT_TRUE(store_->Add(Item(MakePod("other", "c"))).ok());
  auto got = store_->GetByKey("ns/a");
  ASSERT_TRUE(got.ok() && got->second);
  EXPECT_EQ(got->first.object(), a.get());  // shared, never copied

  // No sorting is needed here: ByIndex promises ascending key order, and ns/a comes before ns/b.
  EXPECT_EQ(Names(*store_->ByIndex(kNamespaceIndex, "ns")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store_->ByIndex(kNamespaceIndex, "nobody")->empty());
  auto missing = store_->ByIndex("bogus", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "Index with name bogus does not exist");
  // Pod zzz is not stored; only its namespace is used, to find the items that share it. The header
  // promises no order for Index, hence the sort.
  auto by_obj = Names(*store_->Index(kNamespaceIndex, Item(MakePod("ns", "zzz"))));
  std::sort(by_obj.begin(), by_obj.end());
  EXPECT_EQ(by_obj, (std::vector<std::string>{"a", "b"}));

  // Moving a to namespace "moved": its key leaves the old value's set, whose
  // value stays listed until the next Replace.
  ASSERT_TRUE(store_->Delete(Item(MakePod("ns", "b"))).ok());
  auto moved = std::make_shared<runtime::Object>(*MakePod("moved", "a"));
  // This replaces pod a by an item that is only a key, so the index can no longer find it under
  // "ns" although ns/a is still in the table.
  ASSERT_TRUE(store_->Update(Item::ExplicitKey("ns/a")).ok());  // explicit keys are items too
  ASSERT_TRUE(store_->Delete(Item::ExplicitKey("ns/a")).ok());
  ASSERT_TRUE(store_->Add(Item(ObjectRef(moved))).ok());
  EXPECT_EQ(*store_->IndexKeys(kNamespaceIndex, "moved"), (std::vector<std::string>{"moved/a"}));
  // The set is empty but present: pod b left by Delete, pod a by the update above.
  EXPECT_TRUE(store_->IndexKeys(kNamespaceIndex, "ns")->empty());
  auto values = store_->ListIndexFuncValues(kNamespaceIndex);
  EXPECT_NE(std::find(values.begin(), values.end(), "ns"), values.end());
  // Replace rebuilds the indexes, so the emptied "ns" and "moved" disappear from the values.
  ASSERT_TRUE(store_->Replace({Item(MakePod("other", "c"))}, "9").ok());
  EXPECT_EQ(store_->ListIndexFuncValues(kNamespaceIndex), (std::vector<std::string>{"other"}));

  // Deleting what is not stored changes nothing.
  EXPECT_TRUE(store_->Delete(Item(MakePod("ns", "ghost"))).ok());
  EXPECT_EQ(store_->ListKeys(), (std::vector<std::string>{"other/c"}));
}

// The two refusals are provoked separately: first a taken name on an empty store, then a free name
// on a store that holds an item.
TEST_F(IndexerTest, AddIndexersRefusals) {
  auto conflict = store_->AddIndexers(Indexers{{kNamespaceIndex, MetaNamespaceIndexFunc}});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.message(), "indexer conflict: map[namespace:{}]");
  ASSERT_TRUE(store_->Add(Item(MakePod("ns", "a"))).ok());
  auto running = store_->AddIndexers(Indexers{{"other", MetaNamespaceIndexFunc}});
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.message(), "cannot add indexers to running index");
  // Still the one index from the fixture, so the refused calls added nothing.
  EXPECT_EQ(store_->GetIndexers().size(), 1u);
}

TEST_F(IndexerTest, ReplaceIsAllOrNothingAndLaterDuplicatesWin) {
  ASSERT_TRUE(store_->Add(Item(MakePod("ns", "keep"))).ok());
  // The good pod comes first, so a Replace that stored items as it went would leave ns/x behind.
  auto bad = store_->Replace({Item(MakePod("ns", "x")), Item(std::make_shared<const runtime::Object>(runtime::Object::From(1)))}, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad, kErrKey));
  EXPECT_EQ(store_->ListKeys(), (std::vector<std::string>{"ns/keep"}));

  // Both pods have the key ns/x, and the address shows which of them was kept.
  ObjectRef later = MakePod("ns", "x", "2");
  ASSERT_TRUE(store_->Replace({Item(MakePod("ns", "x", "1")), Item(later)}, "").ok());
  EXPECT_EQ(store_->GetByKey("ns/x")->first.object(), later.get());
}

// The resource version's comma-separated parts as index values; none is a
// failure of the index function.
base::Result<std::vector<std::string>> VersionParts(const Item& obj) {
  const auto* p = obj.object() ? obj.object()->As<pkg::api::v1::Pod>() : nullptr;
  // Tests choose the outcome through the resource version: an empty one makes the index function
  // fail for that item.
  if (p == nullptr || p->ObjectMeta.ResourceVersion.empty()) return base::InvalidArgument("no version");
  std::vector<std::string> out;
  std::string_view rv = p->ObjectMeta.ResourceVersion;
  // For "x,y", at runs 0, 2, 4: the first pass ends at the comma and yields x, the second ends at
  // the size 3 and yields y, and 4 stops the loop. Repeated parts are kept, so "x,x" gives the
  // same value twice.
  for (size_t at = 0; at <= rv.size();) {
    size_t end = std::min(rv.find(',', at), rv.size());
    out.emplace_back(rv.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(IndexerUpsertTest, AnswersWhatItReplacedAndKeepsEachIndexCurrent) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the stored item's version parts, if one is stored
    std::string after;
    std::map<std::string, std::vector<std::string>> keys;  // each value's key set after the write
    int errors;                                            // index failures reported by the write
  } cases[] = {
      {"added", std::nullopt, "x", {{"x", {"ns/a"}}}, 0},
      {"values kept", "x", "x", {{"x", {"ns/a"}}}, 0},
      {"a value replaced", "x", "y", {{"x", {}}, {"y", {"ns/a"}}}, 0},
      {"values overlapping", "x,y", "y,z", {{"x", {}}, {"y", {"ns/a"}}, {"z", {"ns/a"}}}, 0},
      {"a value repeated", "x,x", "x", {{"x", {"ns/a"}}}, 0},
      {"the old failed", "", "x", {{"x", {"ns/a"}}}, 0},
      {"the new fails", "x", "", {{"x", {}}}, 1},
  };
  int errors = 0;
  // The handler list is global to the process, so it is saved here and put back after the loop.
  // The replacement only counts calls, which makes the index failures measurable.
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  auto saved = handlers;
  handlers = {[&errors](const base::Status&, const machinery::util::runtime::SourceLocation&) { ++errors; }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The namespace index is the control: it must stay complete whatever the parts index does in a
    // row.
    auto store = NewIndexer(MetaNamespaceKeyFunc, Indexers{{"parts", VersionParts}, {kNamespaceIndex, MetaNamespaceIndexFunc}});
    // The other item shares none of the values.
    ASSERT_TRUE(store->Add(Item(MakePod("ns", "b", "other"))).ok());
    ObjectRef old;
    if (c.before) {
      old = MakePod("ns", "a", *c.before);
      ASSERT_TRUE(store->Add(Item(old)).ok());
    }
    // Reset after the first Add, which reports a failure of its own in the row where the old
    // version is empty. Only what Upsert reports is counted; that row expects 0, as failing to
    // index the replaced item is not reported.
    errors = 0;
    ObjectRef now = MakePod("ns", "a", c.after);
    auto replaced = Upsert(*store, Item(now));
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(replaced->second, c.before.has_value());
    // When nothing was stored, old is null and so must be the object of the answered item.
    EXPECT_EQ(replaced->first.object(), old.get());
    EXPECT_EQ(store->GetByKey("ns/a")->first.object(), now.get());
    EXPECT_EQ(errors, c.errors);
    // An emptied value and one never seen both read as an empty list, so a row can name a value
    // without caring which it is.
    for (const auto& [value, keys] : c.keys) EXPECT_EQ(*store->IndexKeys("parts", value), keys) << value;
    // The neighbouring item's entry must survive each change to ns/a.
    EXPECT_EQ(*store->IndexKeys("parts", "other"), (std::vector<std::string>{"ns/b"}));
    EXPECT_EQ(*store->IndexKeys(kNamespaceIndex, "ns"), (std::vector<std::string>{"ns/a", "ns/b"}));
  }
  handlers = saved;
  // No indexers are needed: the key function fails before the table is reached.
  auto none = Upsert(*NewIndexer(MetaNamespaceKeyFunc, {}), Item(std::make_shared<const runtime::Object>(runtime::Object::From(1))));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.status(), kErrKey));
}

TEST(IndexerFailureTest, FailingIndexFunctionStillStoresTheObject) {
  // The name "broken" sorts before "namespace", so the failing function runs first and the loop
  // over the indexers has to go on past it.
  auto store = NewIndexer(MetaNamespaceKeyFunc,
                          Indexers{{"broken", [](const Item&) -> base::Result<std::vector<std::string>> {
                                      return base::InvalidArgument("no value");
                                    }},
                                   {kNamespaceIndex, MetaNamespaceIndexFunc}});
  ASSERT_TRUE(store->Add(Item(MakePod("ns", "a"))).ok());
  // Looked up with a different object of the same name, since Get uses its argument only for the
  // key.
  EXPECT_TRUE(store->Get(Item(MakePod("ns", "a")))->second);
  EXPECT_EQ(store->List().size(), 1u);
  // The other indexes are still complete.
  EXPECT_EQ(*store->IndexKeys(kNamespaceIndex, "ns"), (std::vector<std::string>{"ns/a"}));
}

}  // namespace
}  // namespace unicorv::client::tools::cache

namespace unicorv::client::tools::cache {
namespace {

// Items print as full dumps: the source form by default, the field form for
// "+", the tombstone around its last state; the key error carries the field
// form of the object it could not name.
TEST(ItemTest, PrintsFullDumpsInBothForms) {
  Item pod(testing::MakePod("ns", "web"));
  // The tombstone wraps the same pod, so its expected texts contain the pod's own form nested
  // inside.
  Item tomb = Item::Tombstone("ns/web", pod);
  // The prefix fixes how the text begins, and part is a fragment that must occur anywhere in it,
  // so fields in between can change without breaking a row. An empty part matches every text.
  struct Case {
    std::string got, prefix, part;
  } cases[] = {
      {fmt::format("{}", pod), "&Pod{TypeMeta:TypeMeta{Kind:\"\", APIVersion:\"\"}, ObjectMeta:ObjectMeta{Name:\"web\", ",
       "Namespace:\"ns\", "},
      {fmt::format("{:+}", pod), "&{TypeMeta:{Kind: APIVersion:} ObjectMeta:{Name:web ", " Namespace:ns "},
      {fmt::format("{}", tomb), "DeletedFinalStateUnknown{Key:\"ns/web\", Obj:&Pod{TypeMeta:", "ResourceVersion:\"1\""},
      {fmt::format("{:+}", tomb), "{Key:ns/web Obj:&{TypeMeta:", " ResourceVersion:1 "},
      {fmt::format("{:+}", Item::ExplicitKey("ns/web")), "ns/web", ""},
      {fmt::format("{}", Item::ExplicitKey("ns/web")), "ExplicitKey(\"ns/web\")", ""},
      {fmt::format("{}", Item()), "<nil>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.got.starts_with(c.prefix)) << c.got;
    EXPECT_NE(c.got.find(c.part), std::string::npos) << c.got;
  }
  // Ties the format specifiers to Describe: the plus form equals Describe(true) and the hash form
  // the default call.
  EXPECT_EQ(fmt::format("{:+}", pod), pod.Describe(true));
  EXPECT_EQ(fmt::format("{:#}", pod), pod.Describe());

  // KeyError asks for the field form, so the message starts as the plus form of the pod does.
  base::Status err = KeyError(pod, base::InvalidArgument("no name"));
  EXPECT_TRUE(err.message().starts_with("couldn't create key for object &{TypeMeta:{Kind: APIVersion:} ")) << err.message();

  // A secret's dump in a tombstone or key line keeps its values out.
  pkg::api::v1::Secret secret;
  secret.ObjectMeta.Name = "creds";
  secret.Data["token"] = pkg::api::v1::Bytes("hunter2");
  // The secret is moved into the object, so the texts below are made from the item alone.
  Item secret_item(runtime::MakeObject(std::move(secret)));
  // Covers the two dumps and the key error, which prints the object by way of Describe.
  for (const std::string& text : {fmt::format("{}", secret_item), fmt::format("{:+}", secret_item),
                                  KeyError(secret_item, base::InvalidArgument("no name")).message()}) {
    // Bytes would print as numbers ("[104 117 ..." or "0x68, 0x75"): only the marker may stand for them.
    EXPECT_TRUE(text.find("token:<redacted>") != std::string::npos ||
                text.find("\"token\":\"<redacted>\"") != std::string::npos)
        << text;
    // Finding the marker does not rule out the bytes being printed as well, so the decimal and
    // hexadecimal forms are each searched for.
    EXPECT_EQ(text.find("104 117"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x68, 0x75"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace unicorv::client::tools::cache
