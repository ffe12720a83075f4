/*
 * Runs DeltaFIFO and FIFO through their public calls and checks which changes come out, in which
 * order, and when the first list counts as consumed. A popped change list is flattened to strings
 * such as "Added:a", so one comparison covers the types, names and order of its deltas. The store
 * that a DeltaFIFO judges deletions and relists against is filled before the queue is built and
 * never written afterwards, so popping does not alter what the queue sees as known. The free Pop
 * serves where just the item matters, the member Pop where the status or a requeue does.
 */
#include "client/tools/cache/delta_fifo.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/tools/cache/test_objects.h"

namespace unicorv::client::tools::cache {
namespace {

using testing::MakePod;
using testing::NameOf;

// "Type:name" for every delta of a popped list.
std::vector<std::string> Describe(const Item& popped) {
  // `popped` must hold a change list: deltas() is null for any other kind, including the empty
  // Item that a closed, drained queue gives.
  std::vector<std::string> out;
  for (const auto& d : *popped.deltas()) {
    const Item& o = d.Object;
    // A tombstone prints its key and its last object, as in "tomb(ns/c:c)", so it cannot pass for
    // a deletion that carries the object itself, printed as "c".
    std::string name = o.tombstone() ? "tomb(" + o.tombstone()->Key + ":" + NameOf(o.tombstone()->Obj) + ")" : NameOf(o);
    out.push_back(std::string(d.Type) + ":" + name);
  }
  return out;
}

std::vector<std::string> PopDescribed(Queue& q) { return Describe(Pop(q)); }

// Builds a store with one pod per name, under keys such as "ns/a". A failed Add is reported
// through EXPECT because ASSERT needs a function that returns void.
std::shared_ptr<Store> Known(std::initializer_list<const char*> names) {
  auto s = NewStore(MetaNamespaceKeyFunc);
  for (const char* n : names) EXPECT_TRUE(s->Add(Item(MakePod("ns", n))).ok());
  return s;
}

TEST(DeltaFIFOTest, CompressionRules) {
  struct Step {
    DeltaType type;
    Item obj;
  };
  ObjectRef a = MakePod("ns", "a");
  // Same key and same object as the plain deletions, so the text alone shows which one survived:
  // the third case must end in "Deleted:a", not "Deleted:tomb(ns/a:a)".
  Item tomb = Item::Tombstone("ns/a", Item(a));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"added then updated stay two", {{kAdded, Item(a)}, {kUpdated, Item(a)}}, {"Added:a", "Updated:a"}},
      {"double delete keeps the first", {{kAdded, Item(a)}, {kDeleted, Item(a)}, {kDeleted, Item(MakePod("ns", "a"))}},
       {"Added:a", "Deleted:a"}},
      {"a real deletion beats a tombstone", {{kAdded, Item(a)}, {kDeleted, tomb}, {kDeleted, Item(a)}},
       {"Added:a", "Deleted:a"}},
      {"sync after delete is dropped", {{kAdded, Item(a)}, {kDeleted, Item(a)}, {kSync, Item(a)}},
       {"Added:a", "Deleted:a"}},
  };
  for (const auto& c : cases) {
    DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
    for (const auto& s : c.steps) {
      // No call adds a Sync by itself, so a Replace that lists just this object stands in for it.
      // As the one pending key is listed, nothing has vanished and no tombstone joins the result.
      base::Status st = s.type == kAdded     ? q.Add(s.obj)
                        : s.type == kUpdated ? q.Update(s.obj)
                        : s.type == kDeleted ? q.Delete(s.obj)
                                             : q.Replace({s.obj}, "");
      ASSERT_TRUE(st.ok()) << c.name;
    }
    // Read before the pop takes the key out: however many steps ran, the key is pending once.
    EXPECT_EQ(q.ListKeys(), (std::vector<std::string>{"ns/a"})) << c.name;
    EXPECT_EQ(PopDescribed(q), c.want) << c.name;
  }
}

// Of two deletions in a row the older one stays, its very object: the
// state the consumer saw last before the object went.
TEST(DeltaFIFOTest, DoubleDeleteKeepsTheOlderDeletion) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  // Two objects with the same key and name. Describe would print them alike, so the checks below
  // use Item's ==, which compares the shared object and not its content.
  Item first(MakePod("ns", "a")), second(MakePod("ns", "a"));
  ASSERT_TRUE(q.Add(first).ok());
  ASSERT_TRUE(q.Delete(first).ok());
  ASSERT_TRUE(q.Delete(second).ok());
  Item popped = Pop(q);
  ASSERT_EQ(popped.deltas()->size(), 2u);
  EXPECT_EQ(popped.deltas()->back().Type, kDeleted);
  EXPECT_TRUE(popped.deltas()->back().Object == first);
  EXPECT_FALSE(popped.deltas()->back().Object == second);
}

TEST(DeltaFIFOTest, DeleteOfUnknownObjectQueuesNothing) {
  // Without known objects only pending changes can vouch for a key, and there are none here.
  DeltaFIFO plain(MetaNamespaceKeyFunc, nullptr);
  ASSERT_TRUE(plain.Delete(Item(MakePod("ns", "x"))).ok());
  EXPECT_TRUE(plain.ListKeys().empty());

  DeltaFIFO known(MetaNamespaceKeyFunc, Known({"a"}));
  ASSERT_TRUE(known.Delete(Item(MakePod("ns", "x"))).ok());
  EXPECT_TRUE(known.ListKeys().empty());
  // Nothing is pending for "a", but the consumer's store holds it, so the deletion has to reach
  // the consumer.
  ASSERT_TRUE(known.Delete(Item(MakePod("ns", "a"))).ok());
  EXPECT_EQ(PopDescribed(known), (std::vector<std::string>{"Deleted:a"}));
}

TEST(DeltaFIFOTest, ReplaceWithKnownObjectsTombstonesTheVanished) {
  DeltaFIFO q(MetaNamespaceKeyFunc, Known({"a", "b", "c"}));
  ASSERT_TRUE(q.Replace({Item(MakePod("ns", "a")), Item(MakePod("ns", "b"))}, "5").ok());
  EXPECT_FALSE(q.HasSynced());
  std::vector<std::vector<std::string>> got;
  // Two listed objects plus the tombstone for "c" make three items from the first Replace.
  // HasSynced must stay false until the third is popped.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(q.HasSynced());
    got.push_back(PopDescribed(q));
  }
  EXPECT_TRUE(q.HasSynced());
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"Sync:a"}, {"Sync:b"}, {"Deleted:tomb(ns/c:c)"}}));
}

TEST(DeltaFIFOTest, ReplaceWithoutKnownObjectsTombstonesPendingKeys) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "gone"))).ok());
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "dead"))).ok());
  ASSERT_TRUE(q.Delete(Item(MakePod("ns", "dead"))).ok());
  // Relists "dead" and "new" but not "gone". With no store to compare with, the pending keys
  // decide what vanished: "gone" gets a tombstone holding its pending object. Keys already queued
  // keep their places, so the order is gone, dead, new.
  ASSERT_TRUE(q.Replace({Item(MakePod("ns", "dead")), Item(MakePod("ns", "new"))}, "").ok());
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Added:gone", "Deleted:tomb(ns/gone:gone)"}));
  // The listed object's Sync was dropped: the deletion stands.
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Added:dead", "Deleted:dead"}));
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Sync:new"}));
  // A write came before the first Replace: synced at once.
  EXPECT_TRUE(q.HasSynced());
}

// A first list naming a key twice queues it once: the queue is synced once
// its distinct keys (and tombstones) are popped, not waiting for one pop
// more that may never come.
TEST(DeltaFIFOTest, FirstReplaceCountsDistinctKeys) {
  struct Case {
    const char* name;
    std::shared_ptr<Store> known;
    int pops;
  };
  // The list has three entries but two keys, ns/a and ns/b, hence 2 pops. The known "gone" is not
  // listed and adds a tombstone, hence 3. Counting entries instead would leave HasSynced false
  // after the last pop.
  for (const Case& c : {Case{"without known objects", nullptr, 2}, Case{"with known objects", Known({"gone"}), 3}}) {
    SCOPED_TRACE(c.name);
    DeltaFIFO q(MetaNamespaceKeyFunc, c.known);
    ASSERT_TRUE(q.Replace({Item(MakePod("ns", "a")), Item(MakePod("ns", "b")), Item(MakePod("ns", "a", "2"))}, "5").ok());
    for (int i = 0; i < c.pops; ++i) {
      EXPECT_FALSE(q.HasSynced());
      Pop(q);
    }
    EXPECT_TRUE(q.HasSynced());
  }
}

TEST(DeltaFIFOTest, ResyncSkipsKeysWithPendingChanges) {
  DeltaFIFO q(MetaNamespaceKeyFunc, Known({"a", "b"}));
  ASSERT_TRUE(q.Update(Item(MakePod("ns", "a", "2"))).ok());
  // Queues a Sync for "b" alone. One for "a" would put the store's state behind the newer update
  // that is still pending.
  ASSERT_TRUE(q.Resync().ok());
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Updated:a"}));
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Sync:b"}));
  EXPECT_TRUE(q.ListKeys().empty());
}

TEST(DeltaFIFOTest, RequeueGoesToTheTailWithoutError) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "a"))).ok());
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "b"))).ok());
  // The popped item is returned even though it is requeued, and its key goes behind "b". The pops
  // therefore see a, b, a, with the change list of "a" unaltered.
  auto [item, err] = q.Pop([](const Item&) { return Requeue(); });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(Describe(item), (std::vector<std::string>{"Added:a"}));
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Added:b"}));
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Added:a"}));

  auto refused = q.AddIfNotPresent(Item(MakePod("ns", "c")));
  EXPECT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix; the description of the refused item that follows is
  // left open.
  EXPECT_EQ(refused.message().rfind("object must be of type deltas, but got: ", 0), 0u);
}

TEST(DeltaFIFOTest, CloseWakesAWaitingPopAndDrainsFirst) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  base::Status waited;
  // The thread may reach Pop before or after Close, and both orders must give kErrQueueClosed: Pop
  // checks for closing before it waits, and Close wakes a Pop already waiting. `waited` is read
  // after join, so the two threads never touch it at once.
  std::thread waiter([&] { waited = q.Pop([](const Item&) -> Processed { return {}; }).second; });
  q.Close();
  waiter.join();
  EXPECT_TRUE(base::Is(waited, kErrQueueClosed));

  DeltaFIFO full(MetaNamespaceKeyFunc, nullptr);
  ASSERT_TRUE(full.Add(Item(MakePod("ns", "a"))).ok());
  ASSERT_TRUE(full.Add(Item(MakePod("ns", "b"))).ok());
  // Closing keeps what is queued: "a" and "b" still come out in order, and only the third Pop
  // reports the closed queue.
  full.Close();
  EXPECT_TRUE(full.IsClosed());
  EXPECT_EQ(NameOf(full.Pop([](const Item&) -> Processed { return {}; }).first.deltas()->back().Object), "a");
  EXPECT_EQ(PopDescribed(full), (std::vector<std::string>{"Added:b"}));
  EXPECT_TRUE(base::Is(full.Pop([](const Item&) -> Processed { return {}; }).second, kErrQueueClosed));
}

TEST(DeltaFIFOTest, GetByKeyIsACopy) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "a"))).ok());
  auto before = q.GetByKey("ns/a");
  ASSERT_TRUE(before->second);
  ASSERT_TRUE(q.Update(Item(MakePod("ns", "a"))).ok());
  // The queue now holds Added and Updated for the key, while the list fetched earlier still has
  // its single change.
  EXPECT_EQ(before->first.deltas()->size(), 1u);
  // A key with nothing pending is a successful result whose flag is false, not an error.
  EXPECT_FALSE(q.GetByKey("ns/none")->second);
  auto empty = q.KeyOf(Item::FromDeltas({}));
  EXPECT_TRUE(base::Is(empty.status(), kErrKey));
}

// The key of a queued item: a change list goes by its newest object, a
// tombstone by the key it carries, and an empty list has none.
TEST(DeltaFIFOTest, KeyOfListsTombstonesAndEmptyLists) {
  DeltaFIFO q(MetaNamespaceKeyFunc, nullptr);
  // The two objects have different names so that the key shows which one was used: the last,
  // "ns/b".
  Deltas two{{kAdded, Item(MakePod("ns", "a"))}, {kUpdated, Item(MakePod("ns", "b"))}};
  EXPECT_EQ(*q.KeyOf(Item::FromDeltas(two)), "ns/b");
  EXPECT_EQ(*q.KeyOf(Item::Tombstone("gone/x", Item())), "gone/x");
  auto empty = q.KeyOf(Item::FromDeltas({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(base::Is(empty.status(), kErrKey)) << empty.status().ToString();
  // The key error wraps its cause, so the text is searched for inside the message.
  EXPECT_NE(empty.status().message().find("0 length Deltas object; can't get key"), std::string::npos)
      << empty.status().message();
  // A deletion seen only as a tombstone is queued under the tombstone's key.
  ASSERT_TRUE(q.Add(Item(MakePod("gone", "x"))).ok());
  // The pending Added keeps this deletion from being dropped as unknown. The tombstone has no
  // object, which leaves nothing after the colon in "tomb(gone/x:)".
  ASSERT_TRUE(q.Delete(Item::Tombstone("gone/x", Item())).ok());
  EXPECT_EQ(q.ListKeys(), (std::vector<std::string>{"gone/x"}));
  EXPECT_EQ(PopDescribed(q), (std::vector<std::string>{"Added:x", "Deleted:tomb(gone/x:)"}));
}

TEST(FIFOTest, LatestObjectKeepsItsPlace) {
  FIFO q(MetaNamespaceKeyFunc);
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "a", "1"))).ok());
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "b"))).ok());
  ObjectRef a2 = MakePod("ns", "a", "2");
  ASSERT_TRUE(q.Update(Item(a2)).ok());
  // Comparing pointers proves that the updated object itself came out, ahead of "b".
  EXPECT_EQ(Pop(q).object(), a2.get());
  EXPECT_EQ(NameOf(Pop(q)), "b");

  // Delete then Add: the new object comes at the old place, the second
  // queue entry is skipped.
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "x"))).ok());
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "y"))).ok());
  ASSERT_TRUE(q.Delete(Item(MakePod("ns", "x"))).ok());
  ObjectRef x2 = MakePod("ns", "x", "2");
  // The queue now reads x, y, x with values for x and y. The first x takes the new object, y
  // follows, and the last x finds no value.
  ASSERT_TRUE(q.Add(Item(x2)).ok());
  EXPECT_EQ(Pop(q).object(), x2.get());
  EXPECT_EQ(NameOf(Pop(q)), "y");
  // The leftover entry for x has no value, so the next Pop discards it and finds the queue empty.
  // Without Close it would then wait forever.
  q.Close();
  EXPECT_TRUE(Pop(q).empty());
}

TEST(FIFOTest, ReplaceCountsDistinctKeys) {
  FIFO q(MetaNamespaceKeyFunc);
  // Three entries, two keys: the second "a" replaces the first, so two pops complete the first
  // list.
  ASSERT_TRUE(q.Replace({Item(MakePod("ns", "a")), Item(MakePod("ns", "b")), Item(MakePod("ns", "a", "2"))}, "").ok());
  EXPECT_FALSE(q.HasSynced());
  Pop(q);
  EXPECT_FALSE(q.HasSynced());
  Pop(q);
  EXPECT_TRUE(q.HasSynced());
  ASSERT_TRUE(q.Add(Item(MakePod("ns", "c"))).ok());
  // Resync queues only pending keys that are missing from the queue, and ns/c is already in it.
  ASSERT_TRUE(q.Resync().ok());
  EXPECT_EQ(q.ListKeys(), (std::vector<std::string>{"ns/c"}));
}

}  // namespace
}  // namespace unicorv::client::tools::cache
