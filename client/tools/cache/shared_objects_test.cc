/*
 * Checks when informers end up with one object in memory and when they must not. The first tests
 * call Share on local tables with freshly built pods and compare addresses, since equal contents
 * alone would not prove sharing. Because the table holds weakly, each test keeps an ObjectRef for
 * as long as it expects an entry to count. The last test runs two reflectors and compares what
 * their stores hold.
 */
#include "client/tools/cache/shared_objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/tools/cache/fake_listwatch.h"
#include "client/tools/cache/store.h"

namespace unicorv::client::tools::cache {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;
using testing::FakeListWatch;
using testing::FakeWatch;
using testing::Record;

// The namespace is fixed, so the store key of such a pod is "shared/" plus its name. The label is
// content outside the identity, which a test can change while the identity stays.
v1::Pod Pod(std::string name, std::string rv, std::string uid = "u1") {
  v1::Pod p;
  p.ObjectMeta.Namespace = "shared";
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.UID = std::move(uid);
  p.ObjectMeta.ResourceVersion = std::move(rv);
  p.ObjectMeta.Labels = {{"app", "web"}};
  return p;
}

// A fresh decoded copy each call, as each informer's watch makes one.
ObjectRef Copy(const v1::Pod& p) { return runtime::MakeObject(p); }

TEST(SharedObjectsTest, EqualObjectsOfOneIdentityAreHeldOnce) {
  v1::Service svc;
  svc.ObjectMeta = Pod("a", "5").ObjectMeta;
  v1::Pod relabelled = Pod("a", "5");
  relabelled.ObjectMeta.Labels["app"] = "db";
  v1::Pod unversioned = Pod("a", "");
  struct Case {
    const char* what;
    ObjectRef second;
    bool shared;
  } cases[] = {
      {"the same object decoded again", Copy(Pod("a", "5")), true},
      {"a later resourceVersion", Copy(Pod("a", "6")), false},
      {"another uid (recreated under the name)", Copy(Pod("a", "5", "u2")), false},
      {"another name", Copy(Pod("b", "5")), false},
      {"another type with the same metadata", runtime::MakeObject(svc), false},
      {"the same identity, unequal content", Copy(relabelled), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table per row, so no row can meet a copy held by an earlier one.
    SharedObjects table;
    // This reference keeps the entry alive; without it the next Share would find nothing to match.
    ObjectRef first = table.Share(Copy(Pod("a", "5")));
    // A raw pointer is enough here: first or c.second still owns whichever object came back.
    const runtime::Object* second = table.Share(c.second).get();
    EXPECT_EQ(second == first.get(), c.shared);
    EXPECT_EQ(*second, *c.second);  // never another value than the one given
    // The first copy stays the one held for its identity.
    EXPECT_EQ(table.Share(Copy(Pod("a", "5"))).get(), first.get());
  }

  SharedObjects table;
  ObjectRef loose = Copy(unversioned);
  EXPECT_EQ(table.Share(loose).get(), loose.get());
  EXPECT_EQ(table.Size(), 0u) << "an object without a resourceVersion has no identity to share";
}

TEST(SharedObjectsTest, AnEntryGoesWithItsLastHolder) {
  SharedObjects table;
  ObjectRef a = table.Share(Copy(Pod("a", "1")));
  ObjectRef b = table.Share(Copy(Pod("a", "1")));
  ASSERT_EQ(a.get(), b.get());
  // Held to the end of the test, so the counts below run 2, 2, 1 as the two holders of pod a let
  // go.
  ObjectRef other = table.Share(Copy(Pod("b", "1")));
  EXPECT_EQ(table.Size(), 2u);
  a.reset();
  EXPECT_EQ(table.Size(), 2u) << "a holder is left";
  b.reset();
  EXPECT_EQ(table.Size(), 1u);
  // The identity is free again: a new copy becomes the held one.
  ObjectRef fresh = Copy(Pod("a", "1"));
  EXPECT_EQ(table.Share(fresh).get(), fresh.get());

  // Objects handed out may outlive their table.
  auto gone = std::make_unique<SharedObjects>();
  ObjectRef kept = gone->Share(Copy(Pod("c", "1")));
  gone.reset();
  EXPECT_EQ(kept->As<v1::Pod>()->ObjectMeta.Name, "c");
}

TEST(SharedObjectsTest, ConcurrentSharersOfOneObjectGetOneCopy) {
  constexpr int kThreads = 8, kObjects = 200, kRounds = 20;
  SharedObjects table;
  // Sized before the threads start, and each thread writes only at its own index, so no lock is
  // needed.
  std::vector<std::vector<ObjectRef>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Entries come and go while other threads share the same identities.
        for (int i = 0; i < kObjects; ++i) table.Share(Copy(Pod("p" + std::to_string(i), std::to_string(round))));
      }
      // These references are kept, so the copy shared first is the one all eight threads must
      // receive.
      for (int i = 0; i < kObjects; ++i) got[t].push_back(table.Share(Copy(Pod("p" + std::to_string(i), "final"))));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(got[t][i].get(), got[0][i].get()) << "thread " << t << ", pod " << i;
  }
  // Only the 200 final pods are still referenced; a larger count would mean entries left over from
  // the rounds.
  EXPECT_EQ(table.Size(), size_t(kObjects));
  got.clear();
  EXPECT_EQ(table.Size(), 0u);
}

// Two informers' reflectors, each listing and watching its own decoded
// copies, store one object for each pod they both hold.
TEST(SharedObjectsTest, ReflectorsOfTheProcessStoreOneCopy) {
  // Declared before the informers, whose list-watches hold its address, so it is destroyed after
  // them.
  Record rec;
  struct Informer {
    std::shared_ptr<FakeListWatch> lw;
    std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>();
    std::shared_ptr<Store> store = NewStore(MetaNamespaceKeyFunc);
    std::unique_ptr<Reflector> r;
  };
  Informer inf[2];
  std::stop_source stop;
  for (auto& i : inf) {
    i.lw = std::make_shared<FakeListWatch>(&rec, std::vector<ObjectRef>{Copy(Pod("listed", "3"))}, "10");
    i.lw->Script(i.watch);
    i.r = Reflector::New(i.lw, machinery::reflect::TypeOf<v1::Pod>(), i.store, {});
    // The list is at version 10 and this event at 11, so waiting for 11 below tells a store that
    // has seen the event from one that has only listed.
    i.watch->Send(machinery::watch::kAdded, Copy(Pod("watched", "11")));
    ASSERT_TRUE(i.r->RunUntil(stop.get_token()).ok());
  }
  ASSERT_TRUE(rec.WaitFor("both watches", [](Record& r) { return r.watch_versions.size() == 2; }));
  const auto deadline = std::chrono::steady_clock::now() + Record::kWaitLimit;
  for (auto& i : inf) {
    while (i.r->LastSyncResourceVersion() != "11") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no watch event stored";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop.request_stop();
  // The reflectors go before the stores are read, so neither writes during the comparison.
  for (auto& i : inf) i.r.reset();
  for (const char* key : {"shared/listed", "shared/watched"}) {
    auto [a, found_a] = *inf[0].store->GetByKey(key);
    auto [b, found_b] = *inf[1].store->GetByKey(key);
    ASSERT_TRUE(found_a && found_b) << key;
    EXPECT_EQ(a.object(), b.object()) << key;
  }
}

}  // namespace
}  // namespace unicorv::client::tools::cache
