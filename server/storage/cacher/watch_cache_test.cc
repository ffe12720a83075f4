#include "server/storage/cacher/watch_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "machinery/api/errors/errors.h"
#include "server/storage/cacher/test_pods.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::cacher {
namespace {

namespace api = ::unicorv::pkg::api;
namespace apierrors = ::unicorv::machinery::api::errors;
using testing::MakePod;
using testing::Ref;

struct WatchCacheFixture {
  explicit WatchCacheFixture(int capacity = 10)
      : cache(std::make_shared<WatchCache>(capacity, testing::PodKey, testing::PodAttrs, &clock)) {}
  base::clock::FakeClock clock;
  std::shared_ptr<WatchCache> cache;
};

std::vector<uint64_t> Versions(const std::vector<EventPtr>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e->ResourceVersion);
  return out;
}

void ExpectGone(const std::pair<std::vector<EventPtr>, Error>& r, const std::string& message) {
  ASSERT_TRUE(r.second);
  const apierrors::StatusError* se = apierrors::AsStatusError(r.second);
  ASSERT_NE(se, nullptr) << r.second.Text();
  EXPECT_EQ(se->ErrStatus.Code, 410);
  EXPECT_EQ(se->ErrStatus.Reason, "Gone");
  EXPECT_EQ(se->ErrStatus.Message, message);
}

TEST(WatchCacheTest, EventsSinceAVersion) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({}, "4").ok());
  for (uint64_t rv : {5, 7, 9}) ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "p" + std::to_string(rv), rv))).ok());

  struct Case {
    uint64_t since;
    std::vector<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{{6, {7, 9}}, {9, {}}, {4, {5, 7, 9}}, {5, {7, 9}}, {100, {}}}) {
    auto [events, err] = f.cache->GetAllEventsSince(c.since);
    ASSERT_FALSE(err) << c.since << ": " << err.Text();
    EXPECT_EQ(Versions(events), c.want) << c.since;
  }
  ExpectGone(f.cache->GetAllEventsSince(3), "too old resource version: 3 (4)");
}

TEST(WatchCacheTest, VersionsAfterTheListStayServedUntilTheRingDropsAnEvent) {
  // Other resources' writes move the store's version: the first event of
  // this cache may come long after its list, and a client that listed then
  // must still be able to watch from the list's version.
  WatchCacheFixture f(2);
  ASSERT_TRUE(f.cache->Replace({}, "100").ok());
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "a", 150))).ok());
  EXPECT_EQ(Versions(f.cache->GetAllEventsSince(100).first), std::vector<uint64_t>{150});
  EXPECT_EQ(Versions(f.cache->GetAllEventsSince(120).first), std::vector<uint64_t>{150});
  ExpectGone(f.cache->GetAllEventsSince(99), "too old resource version: 99 (100)");
  // Once an event is dropped, the window starts at the oldest one kept.
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "b", 160))).ok());
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "c", 170))).ok());
  ExpectGone(f.cache->GetAllEventsSince(120), "too old resource version: 120 (159)");
  EXPECT_EQ(Versions(f.cache->GetAllEventsSince(159).first), (std::vector<uint64_t>{160, 170}));
}

TEST(WatchCacheTest, RingKeepsOnlyItsCapacity) {
  WatchCacheFixture f(1);
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "a", 7))).ok());
  ASSERT_TRUE(f.cache->Update(Ref(MakePod("ns", "a", 9))).ok());
  EXPECT_EQ(Versions(f.cache->GetAllEventsSince(8).first), std::vector<uint64_t>{9});
  EXPECT_TRUE(f.cache->GetAllEventsSince(9).first.empty());
  ExpectGone(f.cache->GetAllEventsSince(7), "too old resource version: 7 (8)");
}

TEST(WatchCacheTest, ReplaceEmptiesTheRing) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "a", 50))).ok());
  ASSERT_TRUE(f.cache->Replace({Ref(MakePod("ns", "b", 90)), Ref(MakePod("ns", "c", 95))}, "100").ok());
  EXPECT_TRUE(f.cache->GetAllEventsSince(100).first.empty());
  EXPECT_TRUE(f.cache->GetAllEventsSince(150).first.empty());
  ExpectGone(f.cache->GetAllEventsSince(99), "too old resource version: 99 (100)");
  EXPECT_EQ(f.cache->ListKeys(), (std::vector<std::string>{"pods/ns/b", "pods/ns/c"}));

  // Since 0: the present state as ADDED at the cache's version.
  auto [events, err] = f.cache->GetAllEventsSince(0);
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e->Type, "ADDED");
    EXPECT_EQ(e->ResourceVersion, 100u);
    EXPECT_EQ(e->PrevObject, nullptr);
    EXPECT_EQ(e->ObjAttrs->Fields.at("metadata.namespace"), "ns");
  }
  EXPECT_FALSE(f.cache->Replace({}, "x").ok());
  EXPECT_EQ(f.cache->ResourceVersion(), 100u);
}

// A watch from 0 of one namespace or selector gets events for its own
// objects only: the snapshot is neither the whole cache nor a neighbour's
// keys that share the prefix's text ("pods/ns" is not "pods/ns2").
TEST(WatchCacheTest, SnapshotAtZeroHoldsOnlyWhatTheWatchKeeps) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({}, "4").ok());
  uint64_t rv = 5;
  for (const char* ns : {"ns", "ns2", "other"}) {
    for (const char* name : {"a", "b"}) {
      const std::map<std::string, std::string> labels{{"app", std::string(name) == "a" ? "web" : "db"}};
      ASSERT_TRUE(f.cache->Add(Ref(MakePod(ns, name, rv++, "", labels))).ok());
    }
  }
  auto web = [](const std::string&, const Attrs& attrs) { auto it = attrs.Labels.find("app");
    return it != attrs.Labels.end() && it->second == "web"; };
  auto path = [](std::string prefix) {
    return [prefix](const std::string& key, const Attrs&) { return KeyHasPathPrefix(key, prefix); };
  };
  struct Case {
    std::string prefix;
    WatchFilterFunc filter;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"pods/ns", path("pods/ns"), {"pods/ns/a", "pods/ns/b"}},
           {"pods/ns2", path("pods/ns2"), {"pods/ns2/a", "pods/ns2/b"}},
           {"pods", web, {"pods/ns/a", "pods/ns2/a", "pods/other/a"}},
           {"pods/none", path("pods/none"), {}},
           {"", nullptr, {"pods/ns/a", "pods/ns/b", "pods/ns2/a", "pods/ns2/b", "pods/other/a", "pods/other/b"}},
       }) {
    std::vector<std::string> keys;
    f.cache->WithEventsSince(0, c.prefix, c.filter, [&](std::vector<EventPtr> events, uint64_t version, const Error& err) {
      ASSERT_FALSE(err);
      EXPECT_EQ(version, 10u);
      for (const auto& e : events) keys.push_back(e->Key);
    });
    EXPECT_EQ(keys, c.want) << c.prefix;
  }
}

TEST(WatchCacheTest, EventsCarryThePreviousStateAndShareObjects) {
  WatchCacheFixture f;
  ObjectRef unbound = Ref(MakePod("ns", "a", 3, "", {{"app", "web"}}));
  ObjectRef bound = Ref(MakePod("ns", "a", 4, "alpha", {{"app", "web"}}));
  ASSERT_TRUE(f.cache->Update(unbound).ok());  // a key not held yet: MODIFIED, no previous object
  ASSERT_TRUE(f.cache->Update(bound).ok());
  ASSERT_TRUE(f.cache->Delete(bound).ok());
  auto [events, err] = f.cache->GetAllEventsSince(2);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->Type, "MODIFIED");
  EXPECT_EQ(events[0]->PrevObject, nullptr);
  EXPECT_EQ(events[1]->PrevObject, unbound);  // the very object, no copy
  EXPECT_EQ(events[1]->Object, bound);
  EXPECT_EQ(events[1]->ObjAttrs->Fields.at("spec.nodeName"), "alpha");
  EXPECT_EQ(events[1]->PrevObjAttrs->Fields.at("spec.nodeName"), "");
  EXPECT_EQ(events[2]->Type, "DELETED");
  EXPECT_EQ(events[2]->PrevObject, bound);
  EXPECT_EQ(events[2]->Key, "pods/ns/a");
  EXPECT_FALSE(f.cache->GetByKey("pods/ns/a")->second);
}

TEST(WatchCacheTest, RefusesObjectsWithoutKeyOrVersion) {
  WatchCacheFixture f;
  auto no_name = f.cache->Add(Ref(MakePod("ns", "", 3)));
  EXPECT_TRUE(no_name.message().starts_with("couldn't compute key: ")) << no_name.ToString();
  {
    auto p = MakePod("ns", "a");
    p.ObjectMeta.ResourceVersion = "abc";
    EXPECT_FALSE(f.cache->Add(Ref(p)).ok());
  }
  EXPECT_FALSE(f.cache->Replace({Ref(MakePod("ns", "", 1))}, "5").ok());
  EXPECT_EQ(f.cache->ResourceVersion(), 0u);
  EXPECT_TRUE(f.cache->List().empty());
}

TEST(WatchCacheTest, ReadsWaitUntilFresh) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({Ref(MakePod("ns", "a", 8))}, "8").ok());
  auto list = std::async(std::launch::async, [&] { return f.cache->WaitUntilFreshAndList(10, {}); });
  auto get = std::async(std::launch::async, [&] { return f.cache->WaitUntilFreshAndGet(10, "pods/ns/b", {}); });
  f.clock.BlockUntilWaiters(2);
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "c", 9))).ok());
  EXPECT_EQ(list.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "b", 11))).ok());
  auto [l, lerr] = list.get();
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(l.ResourceVersion, 11u);
  EXPECT_EQ(l.Items.size(), 3u);
  auto [g, gerr] = get.get();
  ASSERT_FALSE(gerr);
  ASSERT_TRUE(g.Item);
  EXPECT_EQ(testing::NameOf(*g.Item->Object), "b");

  // Version 0 and versions reached never wait.
  EXPECT_FALSE(f.cache->WaitUntilFreshAndList(0, {}).second);
  EXPECT_FALSE(f.cache->WaitUntilFreshAndGet(11, "pods/ns/x", {}).first.Item);
}

// A reader that sees the cache at a version finds every object of that
// version in it: a read after a write the cache holds never answers the
// state before the write.
TEST(WatchCacheTest, AVersionSeenIsAVersionStored) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({Ref(MakePod("ns", "a", 1))}, "1").ok());
  constexpr uint64_t kLast = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t rv = 2; rv <= kLast; ++rv) EXPECT_TRUE(f.cache->Update(Ref(MakePod("ns", "a", rv))).ok());
    done = true;
  });
  uint64_t older = 0;
  while (!done.load()) {
    const uint64_t seen = f.cache->ResourceVersion();
    auto got = f.cache->GetByKey("pods/ns/a");
    ASSERT_TRUE(got.ok() && got->second);
    auto rv = ObjectVersion(*got->first.object());
    ASSERT_TRUE(rv.ok());
    if (*rv < seen) ++older;
  }
  writer.join();
  EXPECT_EQ(older, 0u) << "reads that found an object older than the cache's version";
}

TEST(WatchCacheTest, TooLargeVersionTimesOutAfterThreeSeconds) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({}, "3").ok());
  auto list = std::async(std::launch::async, [&] { return f.cache->WaitUntilFreshAndList(5, {}); });
  f.clock.BlockUntilWaiters(1);
  f.clock.Step(std::chrono::seconds(2));
  EXPECT_EQ(list.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  f.clock.Step(std::chrono::seconds(1));
  auto [l, err] = list.get();
  const apierrors::StatusError* se = apierrors::AsStatusError(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->ErrStatus.Code, 504);
  EXPECT_EQ(se->ErrStatus.Reason, "Timeout");
  EXPECT_EQ(se->ErrStatus.Message, "Timeout: Too large resource version: 5, current: 3");
  EXPECT_EQ(se->ErrStatus.Details->RetryAfterSeconds, 1);
}

TEST(WatchCacheTest, WaitEndsWithTheRequest) {
  WatchCacheFixture f;
  std::stop_source stop;
  auto list = std::async(std::launch::async, [&] { return f.cache->WaitUntilFreshAndList(5, stop.get_token()); });
  f.clock.BlockUntilWaiters(1);
  stop.request_stop();
  auto [l, err] = list.get();
  EXPECT_TRUE(base::Is(err.ToStatus(), kErrWaitStopped)) << err.Text();
}

TEST(WatchCacheTest, WhenFreshCallsBackOnceWithoutAThread) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({}, "8").ok());
  std::vector<std::string> got;  // the callbacks run inside the calls that end the waits
  auto note = [&got](std::string what) { return [&got, what](bool fresh) { got.push_back(what + (fresh ? "+" : "-")); }; };
  EXPECT_FALSE(f.cache->WhenFresh(8, kFreshnessTimeout, note("reached")));
  ASSERT_TRUE(f.cache->WhenFresh(9, kFreshnessTimeout, note("nine")));
  ASSERT_TRUE(f.cache->WhenFresh(11, kFreshnessTimeout, note("eleven")));
  ASSERT_TRUE(f.cache->WhenFresh(20, kFreshnessTimeout, note("twenty")));
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "a", 10))).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"nine+"}));
  f.clock.Step(std::chrono::seconds(2));
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "b", 11))).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"nine+", "eleven+"}));
  f.clock.Step(std::chrono::seconds(1));
  EXPECT_EQ(got, (std::vector<std::string>{"nine+", "eleven+", "twenty-"}));
  // Timed out, it is not called again once the cache gets there.
  ASSERT_TRUE(f.cache->Add(Ref(MakePod("ns", "c", 20))).ok());
  EXPECT_EQ(got.size(), 3u);

  // A stop lets every wait go on; a replace that reaches a version ends its wait too.
  ASSERT_TRUE(f.cache->WhenFresh(30, kFreshnessTimeout, note("thirty")));
  ASSERT_TRUE(f.cache->WhenFresh(40, kFreshnessTimeout, note("forty")));
  ASSERT_TRUE(f.cache->Replace({}, "30").ok());
  f.cache->ReleaseWaiters();
  f.clock.Step(std::chrono::seconds(5));
  EXPECT_EQ(got, (std::vector<std::string>{"nine+", "eleven+", "twenty-", "thirty+", "forty+"}));
}

// The bytes a list reader gets for one key in `form`: the kept ones, or
// made (and counted in `encodes`) from the object's version.
std::string EncodeListed(WatchCache& cache, const std::string& key, const std::string& form, int* encodes) {
  auto [res, err] = cache.WaitUntilFreshAndList(0, {});
  EXPECT_FALSE(err) << err.Text();
  for (const StoredObject& item : res.Items) {
    if (item.Key != key) continue;
    EXPECT_NE(item.Encodings, nullptr) << key;
    if (!item.Encodings) return {};
    auto got = item.Encodings->GetOrEncode(form, [&]() -> base::Result<std::string> {
      ++*encodes;
      auto rv = ObjectVersion(*item.Object);
      if (!rv.ok()) return rv.status();
      return form + "@" + std::to_string(*rv);
    });
    EXPECT_TRUE(got.ok()) << got.status().ToString();
    return got.ok() ? **got : "";
  }
  ADD_FAILURE() << "not listed: " << key;
  return {};
}

TEST(WatchCacheTest, ListedEncodingsAreKeptPerObjectAndDroppedWhenItChanges) {
  WatchCacheFixture f;
  ASSERT_TRUE(f.cache->Replace({Ref(MakePod("ns", "a", 3)), Ref(MakePod("ns", "b", 4))}, "4").ok());
  int encodes = 0;
  // Two lists of one form encode the object once; another form is its own.
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/a", "json", &encodes), "json@3");
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/a", "json", &encodes), "json@3");
  EXPECT_EQ(encodes, 1);
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/a", "proto", &encodes), "proto@3");
  EXPECT_EQ(encodes, 2);

  // A change of the key is never answered with the old object's bytes, and
  // the other key keeps its own.
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/b", "json", &encodes), "json@4");
  ASSERT_TRUE(f.cache->Update(Ref(MakePod("ns", "a", 5))).ok());
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/a", "json", &encodes), "json@5");
  EXPECT_EQ(encodes, 4);
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/b", "json", &encodes), "json@4");
  EXPECT_EQ(encodes, 4);

  // A replace starts every key afresh, even at the same version.
  ASSERT_TRUE(f.cache->Replace({Ref(MakePod("ns", "b", 4))}, "6").ok());
  EXPECT_EQ(EncodeListed(*f.cache, "pods/ns/b", "json", &encodes), "json@4");
  EXPECT_EQ(encodes, 5);

  // A get hands out the same set a list does.
  auto [got, gerr] = f.cache->WaitUntilFreshAndGet(0, "pods/ns/b", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  ASSERT_TRUE(got.Item && got.Item->Encodings);
  EXPECT_NE(got.Item->Encodings->Find("json"), nullptr);
}

// The join of a store's names under a prefix with the cache's run: only the
// keys below the prefix take part (not those of a namespace that begins with
// the same bytes, nor one just past it), over a run long enough to cross
// the tree's nodes, with names the cache lacks, holds at another revision,
// or holds without the store listing them; both forms of the store's items
// agree.
TEST(WatchCacheTest, HeldAtJoinsTheStoresNamesWithTheRunBelowThePrefix) {
  WatchCacheFixture f;
  auto name = [](int i) { return fmt::format("p{:02}", i); };
  std::vector<cache::Item> pods;
  std::map<std::string, uint64_t> cached;  // names below "pods/ns/"
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 5) continue;  // the cache lacks it
    pods.push_back(Ref(MakePod("ns", name(i), 100 + i)));
    cached[name(i)] = 100 + i;
  }
  // Other namespaces hold names the store lists below "ns" at the same
  // revisions (p62 is not in "ns").
  for (const char* ns : {"n", "ns-2", "ns.", "ns0", "nt", "nr"}) {
    for (int i : {0, 1, 2, 62}) pods.push_back(Ref(MakePod(ns, name(i), 100 + i)));
  }
  ASSERT_TRUE(f.cache->Replace(pods, "200").ok());

  const std::string prefix = "pods/ns";
  StoredNames names;
  names.Skip = prefix.size() + 1;
  std::vector<StoredItem> items;
  for (int i = 0; i < 64; ++i) {
    if (i % 11 == 10) continue;  // held by the cache, not listed
    const uint64_t rev = i % 9 == 4 ? 300 + i : 100 + i;  // the cache behind on some
    names.Keys += prefix + "/" + name(i);
    names.Ends.push_back(static_cast<uint32_t>(names.Keys.size()));
    names.Revisions.push_back(static_cast<int64_t>(rev));
    items.push_back({name(i), {}, rev});
  }
  const WatchCache::KeepFunc keep = [](const runtime::Object& obj, const Attrs*) {
    return (obj.As<api::Pod>()->ObjectMeta.Name.back() - '0') % 2 == 0;
  };
  for (const auto& held : {f.cache->HeldAt(prefix, names, keep), f.cache->HeldAt(prefix + "/", items, keep)}) {
    ASSERT_EQ(held.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      auto it = cached.find(items[i].Name);
      const bool at = it != cached.end() && it->second == items[i].Revision;
      EXPECT_EQ(held[i].AtRevision, at) << items[i].Name;
      const bool kept = at && (items[i].Name.back() - '0') % 2 == 0;
      ASSERT_EQ(held[i].Object.Object != nullptr, kept) << items[i].Name;
      if (kept) {
        EXPECT_EQ(held[i].Object.Object->As<api::Pod>()->ObjectMeta.Name, items[i].Name);
        EXPECT_EQ(held[i].Object.Object->As<api::Pod>()->ObjectMeta.Namespace, "ns");
      }
    }
  }
  // A prefix with no run of its own in the cache holds nothing.
  EXPECT_FALSE(f.cache->HeldAt("pods/nq", names, {}).front().AtRevision);
}

// A list from the cache takes the run of keys with the path prefix, the
// prefix's own key first, in key order: not the keys that only start with
// it (another namespace whose name the prefix begins), whatever the prefix
// ends with; and of the run what the selection takes, the cache's own
// objects and encodings.
TEST(WatchCacheTest, ListSharedTakesThePathPrefixsRunAndTheSelection) {
  base::clock::FakeClock clock;
  // A pod named "self" is stored at its namespace's own key; "init" in its
  // labels marks one uninitialized.
  auto key = [](const runtime::Object& obj) -> base::Result<std::string> {
    const api::Pod* p = obj.As<api::Pod>();
    if (p->ObjectMeta.Name == "self") return "pods/" + p->ObjectMeta.Namespace;
    return testing::PodKey(obj);
  };
  auto attrs = [](runtime::Object& obj) -> base::Result<Attrs> {
    UNICORV_ASSIGN_OR_RETURN(Attrs a, testing::PodAttrs(obj));
    a.Uninitialized = a.Labels.contains("init");
    return a;
  };
  auto cache = std::make_shared<WatchCache>(10, key, attrs, &clock);
  std::vector<cache::Item> pods;
  std::map<std::string, std::pair<bool, std::string>> keys;  // key: uninitialized, name
  uint64_t rv = 100;
  for (const char* ns : {"n", "ns", "ns-2", "ns.", "ns0", "nt", "nr"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string name = i == 11 ? "self" : fmt::format("p{:02}", i);
      const bool uninitialized = i % 4 == 3;
      std::map<std::string, std::string> labels;
      if (uninitialized) labels["init"] = "pending";
      api::Pod pod = MakePod(ns, name, ++rv, "", labels);
      keys[*key(*Ref(pod))] = {uninitialized, name};
      pods.push_back(Ref(std::move(pod)));
    }
  }
  ASSERT_TRUE(cache->Replace(pods, std::to_string(rv)).ok());
  const WatchCache::KeepFunc even = [](const runtime::Object& obj, const Attrs*) {
    return (testing::NameOf(obj).back() - '0') % 2 == 0;
  };
  struct Selection {
    const char* name;
    bool call, initialized_only;
  } selections[] = {{"everything", false, false}, {"initialized only", false, true}, {"a selection call", true, false}};
  for (const std::string prefix : {"pods/ns", "pods/ns/", "pods/ns0", "pods", "pods/", "", "pods/nq", "pods/ns/p0"}) {
    for (const Selection& sel : selections) {
      SCOPED_TRACE(fmt::format("prefix \"{}\", {}", prefix, sel.name));
      WatchCache::Selection select(sel.call ? even : nullptr);
      select.initialized_only = sel.initialized_only;
      auto [res, err] = cache->WaitUntilFreshAndListShared(0, prefix, select, {});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(res.ResourceVersion, rv);
      std::vector<std::string> want;
      for (const auto& [k, v] : keys) {
        if (!k.starts_with(prefix) || !KeyHasPathPrefix(k, prefix)) continue;
        if (sel.initialized_only && v.first) continue;
        if (sel.call && (v.second.back() - '0') % 2 != 0) continue;
        want.push_back(k);
      }
      std::vector<std::string> got;
      for (const SharedObject& item : res.Items) {
        ASSERT_NE(item.Object, nullptr);
        auto k = key(*item.Object);
        ASSERT_TRUE(k.ok());
        got.push_back(*k);
        const SharedObject cached = cache->Find(*k);
        EXPECT_EQ(item.Object.get(), cached.Object.get()) << *k;
        EXPECT_EQ(item.Encodings.get(), cached.Encodings.get()) << *k;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(res.Misfit.Object, nullptr);
    }
  }
  // With the list's type, the first object taken of another type is the
  // misfit (none of the type asked); every object is still handed out.
  const runtime::TypeInfo* pod = Ref(MakePod("ns", "x"))->type();
  const runtime::TypeInfo* node = runtime::MakeObject(api::Node{})->type();
  for (const runtime::TypeInfo* type : {pod, node}) {
    WatchCache::Selection select;
    select.initialized_only = true;
    select.type = type;
    auto [res, err] = cache->WaitUntilFreshAndListShared(0, "pods/ns", select, {});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(res.Items.size(), 9u);  // the initialized ones (the namespace's own key is not)
    if (type == pod) {
      EXPECT_EQ(res.Misfit.Object, nullptr);
    } else {
      EXPECT_EQ(res.Misfit.Object.get(), res.Items.front().Object.get());
    }
  }
}

// The join's selection without a call per item: the uninitialized flag and
// the type are the entry's, worked out when the object was stored; a kept
// object is the cached one and outlives its entry.
TEST(WatchCacheTest, HeldAtSelectsOnWhatTheEntryKept) {
  base::clock::FakeClock clock;
  // "init: pending" marks a pod uninitialized.
  auto attrs = [](runtime::Object& obj) -> base::Result<Attrs> {
    UNICORV_ASSIGN_OR_RETURN(Attrs a, testing::PodAttrs(obj));
    a.Uninitialized = a.Labels.contains("init");
    return a;
  };
  auto cache = std::make_shared<WatchCache>(10, testing::PodKey, attrs, &clock);
  ASSERT_TRUE(cache->Replace({Ref(MakePod("ns", "a", 5)), Ref(MakePod("ns", "b", 6, "", {{"init", "pending"}}))}, "6")
                  .ok());
  // b becomes initialized by an update; c is added uninitialized.
  ASSERT_TRUE(cache->Update(Ref(MakePod("ns", "b", 7))).ok());
  ASSERT_TRUE(cache->Add(Ref(MakePod("ns", "c", 8, "", {{"init", "pending"}}))).ok());
  const std::vector<StoredItem> items = {{"a", {}, 5}, {"b", {}, 7}, {"c", {}, 8}};
  const runtime::TypeInfo* pod = Ref(MakePod("ns", "x"))->type();
  const runtime::TypeInfo* node = runtime::MakeObject(api::Node{})->type();
  const WatchCache::KeepFunc all = [](const runtime::Object&, const Attrs*) { return true; };

  struct Held {
    bool at, object;
  };
  struct Case {
    const char* name;
    bool keep_all, initialized_only;
    const runtime::TypeInfo* type;
    Held a, b, c;
  } cases[] = {
      {"everything", false, false, nullptr, {true, true}, {true, true}, {true, true}},
      {"initialized only", false, true, nullptr, {true, true}, {true, true}, {true, false}},
      {"the list's type", false, true, pod, {true, true}, {true, true}, {true, false}},
      // Another type is read from the store; what is left out needs no read.
      {"another type", false, false, node, {false, false}, {false, false}, {false, false}},
      {"another type, initialized only", false, true, node, {false, false}, {false, false}, {true, false}},
      {"a selection call decides", true, true, nullptr, {true, true}, {true, true}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchCache::Selection select(c.keep_all ? all : nullptr);
    select.initialized_only = c.initialized_only;
    select.type = c.type;
    const auto held = cache->HeldAt("pods/ns", items, select);
    ASSERT_EQ(held.size(), 3u);
    const Held want[] = {c.a, c.b, c.c};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(items[i].Name);
      EXPECT_EQ(held[i].AtRevision, want[i].at);
      ASSERT_EQ(held[i].Object.Object != nullptr, want[i].object);
      if (!want[i].object) continue;
      const SharedObject cached = cache->Find("pods/ns/" + items[i].Name);
      EXPECT_EQ(held[i].Object.Object.get(), cached.Object.get());
      EXPECT_EQ(held[i].Object.Encodings.get(), cached.Encodings.get());
    }
  }

  // What the join handed out stays whole once the cache lets the entry go.
  const auto held = cache->HeldAt("pods/ns", items, {});
  ASSERT_TRUE(cache->Replace({}, "9").ok());
  ASSERT_TRUE(cache->Add(Ref(MakePod("ns", "a", 10))).ok());
  EXPECT_EQ(testing::NameOf(*held[0].Object.Object), "a");
  EXPECT_EQ(held[0].Object.Object->As<api::Pod>()->ObjectMeta.ResourceVersion, "5");
  EXPECT_EQ(held[2].Object.Encodings->object().get(), held[2].Object.Object.get());
}

TEST(ItemEncodingsTest, KeepsABoundedNumberOfFormsAndNoFailedEncoding) {
  ItemEncodings enc;
  int encodes = 0;
  auto encode = [&](std::string bytes) {
    return [&encodes, bytes]() -> base::Result<std::string> {
      ++encodes;
      return bytes;
    };
  };
  auto fail = enc.GetOrEncode("bad", [] { return base::Result<std::string>(base::InvalidArgument("no")); });
  EXPECT_FALSE(fail.ok());
  EXPECT_EQ(enc.Find("bad"), nullptr);
  for (size_t i = 0; i < ItemEncodings::kMaxForms + 2; ++i) {
    std::string form = "f" + std::to_string(i);
    auto got = enc.GetOrEncode(form, encode(form + "-bytes"));
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(**got, form + "-bytes");
  }
  EXPECT_EQ(enc.size(), ItemEncodings::kMaxForms);
  // A form past the bound is encoded again each time; a kept one is not.
  const int before = encodes;
  ASSERT_TRUE(enc.GetOrEncode("f0", encode("other")).ok());
  EXPECT_EQ(encodes, before);
  auto past = enc.GetOrEncode("f" + std::to_string(ItemEncodings::kMaxForms), encode("again"));
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(**past, "again");
  EXPECT_EQ(encodes, before + 1);
}

// Lists read kept bytes without the lock while other lists keep new forms:
// every reader of a kept form gets the one kept copy, a form past the bound
// is the reader's own, and nothing failed is kept.
TEST(ItemEncodingsTest, KeptBytesAreOneCopyForEveryReaderWhileOthersKeep) {
  ItemEncodings enc;
  std::vector<const std::string*> forms;
  for (size_t i = 0; i < ItemEncodings::kMaxForms + 2; ++i) {
    forms.push_back(ItemEncodings::Intern("kept-test-form-" + std::to_string(i)));
  }
  EncodedBytes own;
  auto fail = enc.KeptOrEncode(forms[0], [] { return base::Result<std::string>(base::InvalidArgument("no")); }, &own);
  EXPECT_FALSE(fail.ok());
  EXPECT_EQ(enc.Kept(forms[0]), nullptr);
  EXPECT_EQ(own, nullptr);

  constexpr int kThreads = 8;
  std::vector<std::vector<const std::string*>> got(kThreads, std::vector<const std::string*>(forms.size()));
  std::vector<std::vector<EncodedBytes>> owned(kThreads, std::vector<EncodedBytes>(forms.size()));
  std::atomic<int> encodes{0};
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (size_t k = 0; k < forms.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(t)) % forms.size();  // each thread in its own order
          auto r = enc.KeptOrEncode(forms[i], [&, i]() -> base::Result<std::string> {
            encodes.fetch_add(1);
            return *forms[i] + "-bytes";
          }, &owned[t][i]);
          ASSERT_TRUE(r.ok());
          got[t][i] = *r;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(enc.size(), ItemEncodings::kMaxForms);
  size_t kept = 0;
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string* k = enc.Kept(forms[i]);
    if (k != nullptr) ++kept;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(got[t][i], nullptr);
      EXPECT_EQ(*got[t][i], *forms[i] + "-bytes");
      if (k != nullptr) {
        EXPECT_EQ(got[t][i], k);  // the kept copy, not a racing encoder's own
      } else {
        EXPECT_EQ(got[t][i], owned[t][i].get());  // held by the reader
      }
    }
  }
  EXPECT_EQ(kept, ItemEncodings::kMaxForms);
  EXPECT_GE(encodes.load(), static_cast<int>(forms.size()));
  // Once kept, a form is read without encoding.
  const int before = encodes.load();
  for (size_t i = 0; i < forms.size(); ++i) {
    if (enc.Kept(forms[i]) == nullptr) continue;
    EncodedBytes none;
    auto r = enc.KeptOrEncode(forms[i], [&]() -> base::Result<std::string> {
      encodes.fetch_add(1);
      return std::string("other");
    }, &none);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, *forms[i] + "-bytes");
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(encodes.load(), before);
}

// Whether the object has a namespace is worked out once: the object never
// changes.
TEST(ItemEncodingsTest, NamespacedIsWorkedOutOnce) {
  for (bool has : {false, true}) {
    ItemEncodings enc;
    int asked = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(enc.Namespaced([&] {
        ++asked;
        return has;
      }), has);
    }
    EXPECT_EQ(asked, 1);
  }
}

}  // namespace
}  // namespace unicorv::server::storage::cacher
