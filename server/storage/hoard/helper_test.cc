// The version-2 helper and its watcher against the real embedded store's
// version-2 keys API.
#include "server/storage/hoard/helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hoard/client/keys.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/types.h"
#include "server/storage/hoard/health.h"
#include "server/storage/hoard/metrics.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::hoard {
namespace {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;

// The namespace is "ns" whatever key the pod is later stored under, and the UID follows from the
// name: "a" gets "uid-a", which the precondition checks on Delete compare with. ResourceVersion
// stays empty because Create refuses an object that has one.
ObjectPtr NewPod(std::string name, std::map<std::string, std::string> labels = {}) {
  api::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.UID = "uid-" + p.ObjectMeta.Name;
  p.ObjectMeta.Labels = std::move(labels);
  return runtime::MakeObject(std::move(p));
}
ObjectPtr EmptyPod() { return runtime::MakeObject(api::Pod{}); }
// Dereferences the result of As without a check, so the object must be non-null and hold a Pod. An
// error event carries a Status instead and has to be read with As directly.
api::Pod& P(const ObjectPtr& o) { return *o->As<api::Pod>(); }

// The parse result is dereferenced unchecked, so the label must be a valid selector. GetAttrs
// supplies the pod's own labels for the selector to be matched against, and no fields.
SelectionPredicate Labelled(std::string label) {
  SelectionPredicate p;
  p.Label = *labels::Parse(label);
  p.GetAttrs = [](runtime::Object& o) -> base::Result<Attrs> {
    return Attrs{o.As<api::Pod>()->ObjectMeta.Labels, {}, false};
  };
  return p;
}

// Googletest builds a new fixture for each test, so every test starts its own embedded store and
// helper. The helper puts "registry" in front of its keys while the raw keys API does not, so
// direct reads and writes here must spell out "/registry/...".
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a store
    // or client that was not made.
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    v2client::Config cfg;
    cfg.Endpoints = {hoard_.ClientURL()};
    auto c = v2client::New(cfg);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = std::shared_ptr<v2client::Client>(std::move(*c));
    keys_ = v2client::NewKeysAPI(client_.get());
    // Quorum reads are off, the cache size is 100, and neither a copier nor a transformer is
    // given. Values are therefore stored just as the codec writes them, which lets tests put
    // encoded objects in through the raw keys API and read them back through the helper.
    store_ = NewHoardStorage(client_, testing::CoreJSONCodec(), "registry", false, 100, nullptr, nullptr);
  }
  // Returns the object as stored, with its resource version filled in, so that tests can watch
  // from it or compare with it. The check is EXPECT because ASSERT can't be used in a function
  // that returns a value.
  ObjectPtr Create(const std::string& key, ObjectPtr obj, uint64_t ttl = 0) {
    auto out = EmptyPod();
    Error err = store_->Create(ctx_, key, obj, out, ttl);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  // Needs an existing key, since ignore_not_found is false. The update function may run again
  // after a lost compare, and replacing the whole label map gives the same result each time. The
  // returned object carries the version of the new write.
  ObjectPtr Relabel(const std::string& key, std::map<std::string, std::string> labels) {
    auto out = EmptyPod();
    Error err = store_->GuaranteedUpdate(
        ctx_, key, out, false, nullptr,
        [&](ObjectPtr cur, const ResponseMeta&) {
          P(cur).ObjectMeta.Labels = labels;
          // An empty second member leaves the key's time to live as it was; a number there, even
          // 0, would replace it.
          return UpdateResult{cur, std::nullopt, {}};
        },
        nullptr);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  // Waits for the next event. Once the channel is closed and empty it returns "<closed>" with a
  // null object, so a test that may see the end has to look at the type before touching the
  // object.
  static std::pair<std::string, ObjectPtr> Next(const WatchPtr& w) {
    auto e = w->ResultChan().Take();
    if (!e) return {"<closed>", nullptr};
    return {e->type, e->object};
  }

  // Members are destroyed in reverse order, so the helper and the raw keys API go before the
  // client they use, and the client goes before the embedded store.
  testing::EmbeddedStore hoard_;
  std::shared_ptr<v2client::Client> client_;
  std::unique_ptr<v2client::KeysAPI> keys_;
  std::unique_ptr<Interface> store_;
  Context ctx_;
};

TEST_F(HelperTest, CreateGetListDelete) {
  auto a = Create("/pods/ns/a", NewPod("a", {{"app", "web"}}));
  EXPECT_FALSE(P(a).ObjectMeta.ResourceVersion.empty());
  Error exists = store_->Create(ctx_, "/pods/ns/a", NewPod("a"), nullptr, 0);
  ASSERT_TRUE(IsKeyExists(exists)) << exists.Text();
  // The error names the joined key, not the caller's: prefix "registry" and "/pods/ns/a" give
  // "/registry/pods/ns/a".
  EXPECT_EQ(exists.As<StorageError>()->Key, "/registry/pods/ns/a");
  auto with_rv = NewPod("b");
  P(with_rv).ObjectMeta.ResourceVersion = "5";
  EXPECT_EQ(store_->Create(ctx_, "/pods/ns/b", with_rv, nullptr, 0).Text(),
            "resourceVersion may not be set on objects to be created");

  auto got = EmptyPod();
  ASSERT_FALSE(store_->Get(ctx_, "/pods/ns/a", "", got, false));
  EXPECT_EQ(P(got).ObjectMeta.ResourceVersion, P(a).ObjectMeta.ResourceVersion);
  EXPECT_TRUE(IsKeyNotFound(store_->Get(ctx_, "/pods/ns/none", "", got, false)));
  // `got` was filled with pod a by the earlier read, so finding it equal to an empty Pod shows
  // that a missing key with ignore_not_found clears the output rather than leaving old contents in
  // it.
  ASSERT_FALSE(store_->Get(ctx_, "/pods/ns/none", "", got, true));
  EXPECT_EQ(P(got), api::Pod{});

  Create("/pods/ns/b", NewPod("b", {{"app", "db"}}));
  // A list of "/pods" covers nested directories, so this pod under "other" is found along with
  // those under "ns". With app=web the list keeps a and c and drops b.
  Create("/pods/other/c", NewPod("c", {{"app", "web"}}));
  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", Labelled("app=web"), list));
  std::vector<std::string> names;
  for (const auto& p : list->As<api::PodList>()->Items) names.push_back(p.ObjectMeta.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(list->As<api::PodList>()->ListMeta.ResourceVersion.empty());

  // A second list over the same keys decodes nothing: all from the cache.
  double misses = metrics::CacheMisses(), hits = metrics::CacheHits();
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", EverythingPredicate(), list));
  EXPECT_EQ(list->As<api::PodList>()->Items.size(), 3u);
  EXPECT_EQ(metrics::CacheMisses(), misses);
  // One hit for each of the three pods. That includes b, which the app=web list above had filtered
  // out, so being refused by a filter doesn't keep an object out of the cache.
  EXPECT_EQ(metrics::CacheHits(), hits + 3);

  // A missing directory: no items, the store's index.
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/nothing", "", EverythingPredicate(), list));
  EXPECT_TRUE(list->As<api::PodList>()->Items.empty());
  EXPECT_FALSE(list->As<api::PodList>()->ListMeta.ResourceVersion.empty());

  Preconditions wrong{std::string("nope")};
  auto deleted = EmptyPod();
  Error refused = store_->Delete(ctx_, "/pods/ns/a", deleted, &wrong);
  ASSERT_TRUE(IsInvalidObject(refused));
  EXPECT_EQ(refused.As<StorageError>()->AdditionalErrorMsg,
            "Precondition failed: UID in precondition: nope, UID in object meta: uid-a");
  Preconditions right{std::string("uid-a")};
  // That this delete finds the pod shows that the refused one above left the key in place.
  ASSERT_FALSE(store_->Delete(ctx_, "/pods/ns/a", deleted, &right));
  // Delete hands back the object with the version of its last write, here that of its creation,
  // not the index of the delete itself.
  EXPECT_EQ(P(deleted).ObjectMeta.ResourceVersion, P(a).ObjectMeta.ResourceVersion);
  EXPECT_TRUE(IsKeyNotFound(store_->Delete(ctx_, "/pods/ns/a", deleted, nullptr)));
}

TEST_F(HelperTest, GetToListReadsOneKeyAndAMissingKeyLeavesTheListAlone) {
  auto a = Create("/pods/ns/a", NewPod("a", {{"app", "web"}}));
  struct Case {
    const char* key;
    const char* label;
    size_t items;
    bool versioned;  // the list gets the store's index
  };
  // An existing key gives the list a resource version even when the filter drops its only object.
  // A missing key is no error, but leaves the version empty.
  for (const Case& tc : {Case{"/pods/ns/a", "", 1, true}, Case{"/pods/ns/a", "app=db", 0, true},
                         Case{"/pods/ns/none", "", 0, false}}) {
    SCOPED_TRACE(std::string(tc.key) + " " + tc.label);
    auto list = runtime::MakeObject(api::PodList{});
    // An empty label string means no filter; its first character is then the terminating zero,
    // which selects EverythingPredicate.
    ASSERT_FALSE(store_->GetToList(ctx_, tc.key, "", *tc.label ? Labelled(tc.label) : EverythingPredicate(), list));
    const auto& got = *list->As<api::PodList>();
    ASSERT_EQ(got.Items.size(), tc.items);
    if (tc.items) {
      EXPECT_EQ(got.Items[0].ObjectMeta.ResourceVersion, P(a).ObjectMeta.ResourceVersion);
    }
    EXPECT_EQ(got.ListMeta.ResourceVersion.empty(), !tc.versioned);
  }
}

TEST_F(HelperTest, ACachedEntryTheFilterRejectsIsNeitherHitNorMiss) {
  Create("/pods/ns/a", NewPod("a", {{"app", "web"}}));
  Create("/pods/ns/b", NewPod("b", {{"app", "db"}}));
  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", EverythingPredicate(), list));  // both cached
  double misses = metrics::CacheMisses(), hits = metrics::CacheHits();
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", Labelled("app=web"), list));
  ASSERT_EQ(list->As<api::PodList>()->Items.size(), 1u);
  // Only a counts as a hit. The cache lookup for b reports the entry as found but without an
  // object, so b is neither decoded again nor counted as a miss.
  EXPECT_EQ(metrics::CacheHits(), hits + 1);
  EXPECT_EQ(metrics::CacheMisses(), misses);
}

TEST_F(HelperTest, ResetZeroesTheCountersAndDropsTheRequestSeries) {
  // Searches the text of the whole default registry for a fragment, so a name followed by an open
  // brace matches a series with any labels.
  auto exposed = [](const std::string& what) {
    return base::metrics::DefaultRegistry().TextExposition().find(what) != std::string::npos;
  };
  Create("/pods/ns/a", NewPod("a"));
  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", EverythingPredicate(), list));
  list = runtime::MakeObject(api::PodList{});
  // The second list is needed for the hit count: the first one decodes the pod and caches it, and
  // this one is served from the cache.
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", EverythingPredicate(), list));
  ASSERT_GT(metrics::CacheHits(), 0);
  ASSERT_GT(metrics::CacheMisses(), 0);
  ASSERT_GT(metrics::CacheEntries(), 0);
  ASSERT_TRUE(exposed("hoard_request_latencies_summary_count{operation=\"list\""));
  ASSERT_TRUE(exposed("hoard_request_cache_get_latencies_summary_count"));

  metrics::Reset();
  EXPECT_EQ(metrics::CacheHits(), 0);
  EXPECT_EQ(metrics::CacheMisses(), 0);
  EXPECT_EQ(metrics::CacheEntries(), 0);
  EXPECT_FALSE(exposed("hoard_request_latencies_summary_count{"));
  // The cache latency summaries keep what they saw.
  EXPECT_FALSE(exposed("hoard_request_cache_get_latencies_summary_count 0\n"));

  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "/pods", "", EverythingPredicate(), list));
  // The counters start again from zero, yet the cached pod itself is still there: listing it gives
  // one hit and no miss. Reset touches the metrics, not the helper's cache.
  EXPECT_EQ(metrics::CacheHits(), 1);
  EXPECT_EQ(metrics::CacheMisses(), 0);
  EXPECT_TRUE(exposed("hoard_request_latencies_summary_count{operation=\"list\""));
}

TEST_F(HelperTest, GuaranteedUpdateRules) {
  int calls = 0;
  UpdateFunc unchanged = [&](ObjectPtr cur, const ResponseMeta&) {
    ++calls;
    return UpdateResult{cur, std::nullopt, {}};
  };
  // Create on a missing key with the flag.
  auto out = EmptyPod();
  // With ignore_not_found a missing key still reaches the update function, which sees version 0
  // and returns the object to create.
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "/pods/ns/u", out, true, nullptr,
                                        [](ObjectPtr, const ResponseMeta& m) {
                                          EXPECT_EQ(m.ResourceVersion, 0u);
                                          return UpdateResult{NewPod("u"), std::nullopt, {}};
                                        },
                                        nullptr));
  std::string created = P(out).ObjectMeta.ResourceVersion;
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "/pods/ns/u", out, false, nullptr, unchanged, nullptr));
  std::string settled = P(out).ObjectMeta.ResourceVersion;
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "/pods/ns/u", out, false, nullptr, unchanged, nullptr));
  EXPECT_EQ(P(out).ObjectMeta.ResourceVersion, settled);  // nothing written

  // A key holding an empty value is written over, not looped on.
  ASSERT_TRUE(keys_->Set(v2client::Context(), "/registry/pods/ns/empty", "").ok());
  calls = 0;
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "/pods/ns/empty", out, true, nullptr,
                                        [&](ObjectPtr, const ResponseMeta&) {
                                          ++calls;
                                          return UpdateResult{NewPod("empty"), std::nullopt, {}};
                                        },
                                        nullptr));
  // One call means that the first write landed. The key exists, so a create-only set would be
  // refused on every attempt; the write has to compare with the index of the node that holds the
  // empty value.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(P(out).ObjectMeta.Name, "empty");

  // Concurrent writers: every increment lands.
  Create("/pods/ns/n", NewPod("n", {{"n", "0"}}));
  std::vector<std::thread> ts;
  // Four threads with ten increments each must end at 40. A lost compare needs a write by another
  // thread, and the others make only 30 in all, so no single update can run into the limit of 256
  // attempts.
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto o = EmptyPod();
        Error err = store_->GuaranteedUpdate(
            ctx_, "/pods/ns/n", o, false, nullptr,
            [](ObjectPtr cur, const ResponseMeta&) {
              // The new count is worked out from the object passed in, not from a value kept
              // outside. After a lost compare the function runs on the newer object, so the other
              // thread's increment is kept.
              auto& l = P(cur).ObjectMeta.Labels["n"];
              l = std::to_string(std::stoi(l) + 1);
              return UpdateResult{cur, std::nullopt, {}};
            },
            nullptr);
        EXPECT_FALSE(err) << err.Text();
      }
    });
  }
  for (auto& t : ts) t.join();
  auto n = EmptyPod();
  ASSERT_FALSE(store_->Get(ctx_, "/pods/ns/n", "", n, false));
  EXPECT_EQ(P(n).ObjectMeta.Labels.at("n"), "40");
}

// A key that another writer changes between every read and write does not
// hold the update forever: after the last allowed attempt the caller gets
// the resource-version conflict, and the other writer's value stays.
TEST_F(HelperTest, AnUpdateThatAlwaysLosesEndsInAConflict) {
  Create("/pods/ns/busy", NewPod("busy"));
  int calls = 0;
  auto out = EmptyPod();
  Error err = store_->GuaranteedUpdate(
      ctx_, "/pods/ns/busy", out, false, nullptr,
      [&](ObjectPtr cur, const ResponseMeta&) {
        ++calls;
        // The other writer: the same object, written again beside the helper.
        auto again = runtime::MakeObject(P(cur));
        // The resource version comes from the node's modified index on each read, so it is left
        // out of the stored value.
        P(again).ObjectMeta.ResourceVersion.clear();
        std::string data;
        EXPECT_TRUE(testing::CoreJSONCodec()->Encode(*again, &data).ok());
        // This set has no condition and moves the modified index on even though the contents are
        // the same, so the helper's compare on the index it read must fail.
        EXPECT_TRUE(keys_->Set(v2client::Context(), "/registry/pods/ns/busy", data).ok());
        // A real change is needed here, as an update that returns the object unchanged ends
        // without a write and would not meet the conflict.
        P(cur).ObjectMeta.Labels["mine"] = std::to_string(calls);
        return UpdateResult{cur, std::nullopt, {}};
      },
      nullptr);
  EXPECT_TRUE(IsResourceVersionConflict(err)) << err.Text();
  // The function runs once for each attempt, so the count gives the exact limit, 256, and not just
  // the fact that the loop ended.
  EXPECT_EQ(calls, kMaxUpdateAttempts);
  auto stored = EmptyPod();
  ASSERT_FALSE(store_->Get(ctx_, "/pods/ns/busy", "", stored, false));
  EXPECT_EQ(P(stored).ObjectMeta.Labels.count("mine"), 0u);
}

// An update keeps the key's time to live unless the update function names
// one; naming 0 clears it.
TEST_F(HelperTest, GuaranteedUpdateKeepsOrReplacesTheTTL) {
  // A day's time to live: what is left of it stays far above the 500 s
  // another update names, however slowly the test runs.
  constexpr uint64_t kDay = 86400;
  struct Case {
    const char* name;
    std::optional<uint64_t> returned;
    // The node's remaining seconds must lie in (above, at_most]. For "kept" that is more than 500
    // and at most 86400, so a key wrongly given 500 would fail; for "replaced" it is 1 to 500.
    int64_t above, at_most;  // seconds left afterwards; both 0: none at all
  } cases[] = {
      {"kept", std::nullopt, 500, kDay},
      {"replaced", 500, 0, 500},
      {"cleared", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string key = std::string("/pods/ns/ttl-") + c.name;
    Create(key, NewPod(std::string("ttl-") + c.name), kDay);
    int64_t seen = 0;
    auto out = EmptyPod();
    Error err = store_->GuaranteedUpdate(
        ctx_, key, out, false, nullptr,
        [&](ObjectPtr cur, const ResponseMeta& m) {
          // The function is told the seconds left on the key, which is how a caller could work out
          // a new value from the old one.
          seen = m.TTL;
          P(cur).ObjectMeta.Labels["touched"] = "yes";
          return UpdateResult{cur, c.returned, {}};
        },
        nullptr);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_GT(seen, 0) << c.name;
    // Reads the node through the raw keys API, because the pod that the helper returns doesn't
    // show the key's time to live.
    auto node = keys_->Get(v2client::Context(), "/registry" + key, v2client::GetOptions{});
    ASSERT_TRUE(node.ok() && node->Node) << c.name;
    if (c.at_most == 0) {
      EXPECT_EQ(node->Node->TTL, 0) << c.name;
      EXPECT_FALSE(node->Node->Expiration) << c.name;
    } else {
      EXPECT_GT(node->Node->TTL, c.above) << c.name;
      EXPECT_LE(node->Node->TTL, c.at_most) << c.name;
    }
  }
}

TEST_F(HelperTest, WatchFromNowAndFromAnIndex) {
  auto a = Create("/pods/ns/a", NewPod("a", {{"app", "web"}}));
  Create("/pods/ns/b", NewPod("b", {{"app", "web"}}));
  Create("/pods/ns/c", NewPod("c", {{"app", "db"}}));
  // Version "0" delivers the present state first, as added events, and then the changes. Pod c
  // doesn't match app=web and is left out of that first part.
  auto [w, err] = store_->WatchList(ctx_, "/pods", "0", Labelled("app=web"));
  ASSERT_FALSE(err);
  EXPECT_EQ(P(Next(w).second).ObjectMeta.Name, "a");
  EXPECT_EQ(P(Next(w).second).ObjectMeta.Name, "b");
  auto left = Relabel("/pods/ns/a", {{"app", "db"}});
  auto [t, obj] = Next(w);
  EXPECT_EQ(t, mwatch::kDeleted);
  EXPECT_EQ(P(obj).ObjectMeta.Labels.at("app"), "web");
  // A pod that stops matching is told as deleted. The event's object has the labels from before
  // the change, still "web", but the version of the write that changed them, so a watch can be
  // resumed from it.
  EXPECT_EQ(P(obj).ObjectMeta.ResourceVersion, P(left).ObjectMeta.ResourceVersion);
  Relabel("/pods/ns/c", {{"app", "web"}});
  // For the store this is a modification, but c did not match before and does now, so this watcher
  // sees it as added.
  EXPECT_EQ(Next(w).first, mwatch::kAdded);
  auto deleted = EmptyPod();
  ASSERT_FALSE(store_->Delete(ctx_, "/pods/ns/b", deleted, nullptr));
  std::tie(t, obj) = Next(w);
  EXPECT_EQ(t, mwatch::kDeleted);
  EXPECT_EQ(P(obj).ObjectMeta.Name, "b");
  w->Stop();
  w->Stop();

  // From an index: only later changes.
  auto [w2, err2] = store_->Watch(ctx_, "/pods/ns/a", P(a).ObjectMeta.ResourceVersion, EverythingPredicate());
  ASSERT_FALSE(err2);
  // The watch starts after the version at which a was created, so its first event is the later
  // relabelling and not the creation.
  std::tie(t, obj) = Next(w2);
  EXPECT_EQ(t, mwatch::kModified);
  EXPECT_EQ(P(obj).ObjectMeta.ResourceVersion, P(left).ObjectMeta.ResourceVersion);

  // A version that is no number is refused by the call itself, with a null watch and an error,
  // rather than by an error event on the channel.
  auto [bad, berr] = store_->WatchList(ctx_, "/pods", "abc", EverythingPredicate());
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(IsInvalidError(berr));
}

TEST_F(HelperTest, ExpiryAndStopWithoutReading) {
  auto [w, err] = store_->WatchList(ctx_, "/pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  // The time to live is one second, so the store removes the key on its own; the watch reports
  // that as a deletion carrying the last value.
  Create("/pods/ns/t", NewPod("t"), 1);
  EXPECT_EQ(Next(w).first, mwatch::kAdded);
  auto [t, obj] = Next(w);  // the store expires the key after about a second
  EXPECT_EQ(t, mwatch::kDeleted);
  EXPECT_EQ(P(obj).ObjectMeta.Name, "t");

  for (int i = 0; i < 120; ++i) Create("/pods/ns/p" + std::to_string(i), NewPod("p" + std::to_string(i)));
  auto [unread, uerr] = store_->WatchList(ctx_, "/pods", "0", EverythingPredicate());
  ASSERT_FALSE(uerr);
  // Up to 120 added events are still unread here, and Stop has to return without anyone taking
  // them. The loop below ends only because the channel is then closed.
  unread->Stop();
  while (unread->ResultChan().Take()) {
  }
}

TEST_F(HelperTest, WatchFromAClearedIndexEndsWithExpired) {
  auto first = Create("/pods/ns/old", NewPod("old"));
  // The store keeps the last thousand events.
  for (int i = 0; i < 1010; ++i) ASSERT_TRUE(keys_->Set(v2client::Context(), "/registry/other/k", "x").ok());
  // If the pod was written at index i, the 1010 writes took i+1 to i+1010 and the store still
  // holds i+11 onwards. The next event this watch needs, i+1, is gone. The call still succeeds;
  // the failure comes as an error event with code 410, after which the channel closes.
  auto [w, err] = store_->WatchList(ctx_, "/pods", P(first).ObjectMeta.ResourceVersion, EverythingPredicate());
  ASSERT_FALSE(err);
  auto [t, obj] = Next(w);
  ASSERT_EQ(t, mwatch::kError);
  auto* st = obj->As<metav1::Status>();
  EXPECT_EQ(st->Code, 410);
  EXPECT_EQ(st->Reason, "Expired");
  EXPECT_EQ(Next(w).first, "<closed>");
}

// Collects what is handed to the error handler while it lives.
class ReportedErrors {
 public:
  // Copies the process-wide handler list before replacing it, and the destructor puts it back, so
  // the usual handlers don't run in between. The new handler holds `this`; the tests declare their
  // watches after this object so that they are destroyed first.
  ReportedErrors() : saved_(machinery::util::runtime::ErrorHandlers()) {
    machinery::util::runtime::ErrorHandlers() = {
        [this](const base::Status& s, const machinery::util::runtime::SourceLocation&) {
          // Watches report from their own threads while the test reads the texts, hence the lock
          // here and in Texts.
          base::MutexLock l(mu_);
          texts_.push_back(std::string(s.message()));
        }};
  }
  ~ReportedErrors() { machinery::util::runtime::ErrorHandlers() = saved_; }
  std::vector<std::string> Texts() const {
    base::MutexLock l(mu_);
    return texts_;
  }

 private:
  std::vector<machinery::util::runtime::ErrorHandler> saved_;
  mutable base::Mutex mu_;
  std::vector<std::string> texts_;
};

TEST_F(HelperTest, StopEndsTheWatchBeforeItReturnsAndIsNoFailure) {
  for (int i = 0; i < 5; ++i) Create("/pods/ns/s" + std::to_string(i), NewPod("s" + std::to_string(i)));
  ReportedErrors reported;
  // Stopped at once: mostly before the first read, sometimes during it.
  for (int i = 0; i < 20; ++i) {
    auto [w, err] = store_->WatchList(ctx_, "/pods", "0", EverythingPredicate());
    ASSERT_FALSE(err);
    w->Stop();
    // Checked right after Stop, with no waiting, so the channel must already be closed when Stop
    // returns.
    EXPECT_TRUE(w->ResultChan().closed());
    // Events sent before the stop may still be in the channel; they can be taken before it reports
    // its end.
    while (w->ResultChan().Take()) {
    }
    w->Stop();  // a second Stop only waits
  }
  // A first read broken off by Stop is not a failure, so nothing may reach the error handler in
  // any of the 20 rounds.
  EXPECT_EQ(reported.Texts(), std::vector<std::string>{});
}

TEST_F(HelperTest, AnUndecodableValueIsReportedAndSkipped) {
  auto first = Create("/pods/ns/first", NewPod("first"));
  ASSERT_TRUE(keys_->Set(v2client::Context(), "/registry/pods/ns/bad", "{not json").ok());
  ReportedErrors reported;
  auto [w, err] = store_->WatchList(ctx_, "/pods", P(first).ObjectMeta.ResourceVersion, EverythingPredicate());
  ASSERT_FALSE(err);
  Create("/pods/ns/good", NewPod("good"));
  auto [t, obj] = Next(w);
  EXPECT_EQ(t, mwatch::kAdded);
  EXPECT_EQ(P(obj).ObjectMeta.Name, "good");
  w->Stop();
  // The watcher handles events in order, so once the good pod has arrived the bad value before it
  // has already been reported. No further wait is needed.
  auto texts = reported.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("failure to decode api object: ")) << texts[0];
}

TEST_F(HelperTest, TheWatchedDirectoryKeyIsNoMemberOfTheList) {
  // A stored object's value, written at the directory's own key and removed
  // again while the directory does not exist: no event of a list watch.
  auto x = Create("/other/x", NewPod("x"));
  auto raw = keys_->Get(v2client::Context(), "/registry/other/x");
  // The value is that of a real pod and would decode, so if no event comes for it at the
  // directory's key, the reason is the key and not a decoding failure.
  ASSERT_TRUE(raw.ok() && raw->Node);
  ReportedErrors reported;
  auto [w, err] = store_->WatchList(ctx_, "/pods", P(x).ObjectMeta.ResourceVersion, EverythingPredicate());
  ASSERT_FALSE(err);
  ASSERT_TRUE(keys_->Set(v2client::Context(), "/registry/pods", raw->Node->Value).ok());
  // The plain key has to go before a pod can be created below it, as one node can't be both a
  // value and a directory.
  ASSERT_TRUE(keys_->Delete(v2client::Context(), "/registry/pods").ok());
  Create("/pods/ns/a", NewPod("a"));
  // The first event is the pod below the directory; neither the set nor the delete of
  // "/registry/pods" itself comes before it.
  auto [t, obj] = Next(w);
  EXPECT_EQ(t, mwatch::kAdded);
  EXPECT_EQ(P(obj).ObjectMeta.Name, "a");
  w->Stop();
  EXPECT_EQ(reported.Texts(), std::vector<std::string>{});
}

// A loopback port taken but not listening: every connection is refused.
class RefusingPort {
 public:
  // The port in `a` is zero, so the system picks a free one on bind, and getsockname then writes
  // its number back into `a`. If any call fails the URL stays empty, which the test checks first.
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // The port stays taken until here, so no other program can start listening on it while the test
  // runs. The descriptor is negative if no socket could be opened.
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& URL() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

TEST(HoardWatchTest, AnUnansweredStoreEndsTheWatchWithOneInternalError) {
  RefusingPort port;
  ASSERT_FALSE(port.URL().empty());
  v2client::Config cfg;
  cfg.Endpoints = {port.URL()};
  auto c = v2client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  std::shared_ptr<v2client::Client> client(std::move(*c));
  auto store = NewHoardStorage(client, testing::CoreJSONCodec(), "registry", false, 100, nullptr, nullptr);
  ReportedErrors reported;
  struct Case {
    std::string name;
    std::string from;
    std::string message_starts;  // the ERROR event's message
    bool reported;               // also handed to the error handler
  };
  const std::vector<Case> cases = {
      // The first read failed: told as a storage error.
      {"from 0", "0", "StorageError: server unreachable", true},
      // The running watch failed: told as the store's client words it.
      {"from an index", "5", "client: hoard cluster is unavailable or misconfigured; error #0: ", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The collector is shared by both cases, so each one is judged by whether the count grew, not
    // by the total.
    size_t before = reported.Texts().size();
    auto [w, err] = store->WatchList(Context(), "/pods", tc.from, EverythingPredicate());
    ASSERT_FALSE(err);
    auto e = w->ResultChan().Take();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->type, mwatch::kError);
    auto* st = e->object->As<metav1::Status>();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Code, 500);
    EXPECT_EQ(st->Reason, "InternalError");
    EXPECT_TRUE(st->Message.starts_with(tc.message_starts)) << st->Message;
    // The error event is the last one: the channel closes after it instead of the watch trying the
    // store again.
    EXPECT_FALSE(w->ResultChan().Take().has_value());
    EXPECT_EQ(reported.Texts().size() > before, tc.reported);
    w->Stop();
  }
}

TEST(HealthTest, Bodies) {
  EXPECT_TRUE(HoardHealthCheck(R"({"health": "true"})").ok());
  EXPECT_EQ(HoardHealthCheck(R"({"health": "false"})").message(), "Unhealthy status: false");
  // A missing field reads as an empty status and counts as unhealthy, and a JSON null is treated
  // the same way.
  EXPECT_EQ(HoardHealthCheck(R"({})").message(), "Unhealthy status: ");
  EXPECT_EQ(HoardHealthCheck("null").message(), "Unhealthy status: ");
  // A body that is no JSON is refused in the decoder's words.
  EXPECT_EQ(HoardHealthCheck("not json").message(), "Invalid value. at offset 1");
  // The body lacks its closing brace. It is 17 characters long, so offset 17 is the end of the
  // input, where the decoder still expected more.
  EXPECT_EQ(HoardHealthCheck(R"({"health": "true")").message(),
            "Missing a comma or '}' after an object member. at offset 17");
}

// A watch from now of a directory that does not exist yet starts at the
// index of the store's not-found answer. Stopping it just before the store
// stops leaves its long poll pending there; the store's stop ends it.
TEST_F(HelperTest, AWatchFromNowOfAMissingDirectoryStartsAtTheStoresIndex) {
  Create("/pods/ns/a", NewPod("a"));
  auto [w, err] = store_->WatchList(ctx_, "/nodes", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  // It doesn't matter whether the watcher has done its first read by now. If it has, the creation
  // comes as a later change; if not, the pod is part of the present state. Both give an added
  // event with this version.
  auto made = Create("/nodes/n1", NewPod("n1"));
  auto [t, obj] = Next(w);
  EXPECT_EQ(t, mwatch::kAdded);
  EXPECT_EQ(P(obj).ObjectMeta.ResourceVersion, P(made).ObjectMeta.ResourceVersion);
  w->Stop();
}


// Refuses stored values that begin with "sealed:" (as a transformer without
// the value's key does); passes everything else through.
class SealRefusingTransformer final : public value::Transformer {
 public:
  base::Result<value::FromStorageResult> TransformFromStorage(std::string_view data,
                                                              const value::Context&) const override {
    if (data.starts_with("sealed:")) return base::DataLoss("no key for this value");
    return value::FromStorageResult{std::string(data), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const value::Context&) const override {
    return std::string(data);
  }
};

TEST_F(HelperTest, AValueThatCannotBeTransformedIsLeftOutOfListsAndFailsItsOwnRead) {
  auto store = NewHoardStorage(client_, testing::CoreJSONCodec(), "registry", false, 100, nullptr,
                               std::make_shared<SealRefusingTransformer>());
  for (const char* name : {"a", "c"}) {
    ASSERT_FALSE(store->Create(ctx_, std::string("/pods/ns/") + name, NewPod(name), nullptr, 0));
  }
  // Written past the helper, since its own TransformToStorage adds no "sealed:" mark.
  ASSERT_TRUE(keys_->Set(v2client::Context(), "/registry/pods/ns/b", "sealed:x").ok());

  ReportedErrors reported;
  auto list = runtime::MakeObject(api::PodList{});
  // One unreadable value doesn't fail the list: b is skipped and reported once under its joined
  // key, while a and c are returned.
  ASSERT_FALSE(store->List(ctx_, "/pods", "", EverythingPredicate(), list));
  std::vector<std::string> names;
  for (const auto& p : list->As<api::PodList>()->Items) names.push_back(p.ObjectMeta.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(reported.Texts(),
            std::vector<std::string>{"unable to transform key \"/registry/pods/ns/b\": no key for this value"});

  auto got = EmptyPod();
  Error read = store->Get(ctx_, "/pods/ns/b", "", got, false);
  // A read of that one key has nothing else to return, so it fails with an internal error that
  // keeps the transformer's text.
  EXPECT_TRUE(IsInternalError(read)) << read.Text();
  EXPECT_NE(read.Text().find("no key for this value"), std::string::npos) << read.Text();
}

}  // namespace
}  // namespace unicorv::server::storage::hoard
