/*
 * Checks the mutation cache, the expiring store and the pushing store with pods keyed as
 * "namespace/name". Time-to-live is measured on a fake clock, which moves only where a test steps
 * it. Each test is one sequence whose later expectations rest on earlier writes and steps, so the
 * order of statements matters.
 */
#include "client/tools/cache/aux_caches.h"

#include <gtest/gtest.h>

#include "client/tools/cache/test_objects.h"

namespace unicorv::client::tools::cache {
namespace {

using testing::MakePod;
using namespace std::chrono_literals;

// Gives an empty string for an item without an object, so a lookup that found nothing fails the
// comparison instead of dereferencing null.
std::string RV(const Item& i) {
  return i.object() ? i.object()->As<pkg::api::v1::Pod>()->ObjectMeta.ResourceVersion : "";
}

TEST(MutationCacheTest, RememberedWritesUntilTheStoreCatchesUp) {
  auto backing = NewIndexer(MetaNamespaceKeyFunc, {{kNamespaceIndex, MetaNamespaceIndexFunc}});
  ASSERT_TRUE(backing->Add(Item(MakePod("ns", "a", "4"))).ok());
  base::clock::FakeClock clock;
  // The same indexer serves key lookups and ByIndex. Adds are excluded here, which the check of
  // "ns/new" below depends on.
  MutationCache mc(backing, backing, 60s, false, clock);
  mc.Mutation(Item(MakePod("ns", "a", "5")));
  EXPECT_EQ(RV(mc.GetByKey("ns/a")->first), "5");
  mc.Mutation(Item(MakePod("ns", "a", "3")));  // older: ignored
  EXPECT_EQ(RV(mc.GetByKey("ns/a")->first), "5");
  // The store still holds version 4, but the overlay applies to index results as well as to key
  // lookups.
  EXPECT_EQ(RV(mc.ByIndex(kNamespaceIndex, "ns")->at(0)), "5");
  ASSERT_TRUE(backing->Update(Item(MakePod("ns", "a", "6"))).ok());
  EXPECT_EQ(RV(mc.GetByKey("ns/a")->first), "6");
  // The remembered write is gone: a store that went back would show through.
  ASSERT_TRUE(backing->Update(Item(MakePod("ns", "a", "4"))).ok());
  EXPECT_EQ(RV(mc.GetByKey("ns/a")->first), "4");

  mc.Mutation(Item(MakePod("ns", "new", "1")));
  EXPECT_FALSE(mc.GetByKey("ns/new")->second);  // adds not included

  MutationCache nullidx(backing, nullptr, 60s, false, clock);
  EXPECT_TRUE(base::Is(nullidx.ByIndex(kNamespaceIndex, "ns").status(), kErrNoIndexer));
}

TEST(MutationCacheTest, IncludedAddsAreReturnedUntilTheyExpire) {
  auto backing = NewIndexer(MetaNamespaceKeyFunc, {{kNamespaceIndex, MetaNamespaceIndexFunc}});
  base::clock::FakeClock clock;
  MutationCache mc(backing, backing, 60s, true, clock);
  // The backing store stays empty throughout this test, so whatever is found comes from the
  // remembered writes.
  mc.Mutation(Item(MakePod("ns", "b", "2")));
  EXPECT_EQ(mc.ByIndex(kNamespaceIndex, "ns")->size(), 1u);
  EXPECT_TRUE(mc.GetByKey("ns/b")->second);
  EXPECT_TRUE(mc.GetByKey("ns/b")->second);  // kept until its time-to-live ends
  mc.Mutation(Item(MakePod("ns", "c", "2")));
  EXPECT_EQ(mc.ByIndex(kNamespaceIndex, "ns")->size(), 2u);
  clock.Step(61s);
  EXPECT_TRUE(mc.ByIndex(kNamespaceIndex, "ns")->empty());
  EXPECT_FALSE(mc.GetByKey("ns/b")->second);
}

TEST(ExpirationCacheTest, EntriesVanishAfterTheirTimeToLive) {
  base::clock::FakeClock clock;
  ExpirationCache c(MetaNamespaceKeyFunc, 60s, clock);
  ASSERT_TRUE(c.Add(Item(MakePod("ns", "a"))).ok());
  ASSERT_TRUE(c.Add(Item(MakePod("ns", "b"))).ok());
  // An age equal to the time-to-live still counts as live; the next step makes it 61s, and only
  // then is the entry expired.
  clock.Step(60s);
  EXPECT_TRUE(c.GetByKey("ns/a")->second);
  clock.Step(1s);
  EXPECT_EQ(c.ListKeys().size(), 2u);  // not read since: still listed
  EXPECT_FALSE(c.GetByKey("ns/a")->second);
  // "ns/b" is just as old as "ns/a" but has not been read by key yet.
  EXPECT_EQ(c.ListKeys(), std::vector<std::string>{"ns/b"});
  EXPECT_TRUE(c.List().empty());

  ExpirationCache forever(MetaNamespaceKeyFunc, 0s, clock);
  ASSERT_TRUE(forever.Add(Item(MakePod("ns", "a"))).ok());
  clock.Step(24h);
  EXPECT_TRUE(forever.GetByKey("ns/a")->second);
  EXPECT_TRUE(base::Is(forever.Add(Item()), kErrKey));
}

TEST(UndeltaStoreTest, PushesTheWholeContentAfterEachChange) {
  std::vector<size_t> pushes;
  UndeltaStore s(MetaNamespaceKeyFunc, [&](const std::vector<Item>& all) { pushes.push_back(all.size()); });
  ASSERT_TRUE(s.Add(Item(MakePod("ns", "a"))).ok());
  ASSERT_TRUE(s.Add(Item(MakePod("ns", "b"))).ok());
  ASSERT_TRUE(s.Delete(Item(MakePod("ns", "a"))).ok());
  EXPECT_FALSE(s.Add(Item()).ok());  // key failure: no push
  // The sizes are those after adding a, adding b and deleting a.
  EXPECT_EQ(pushes, (std::vector<size_t>{1, 2, 1}));
}

}  // namespace
}  // namespace unicorv::client::tools::cache
