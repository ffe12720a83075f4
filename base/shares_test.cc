#include "base/shares.h"

#include <gtest/gtest.h>

#include "base/mutex.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace unicorv::base {
namespace {

using std::chrono::milliseconds;

TEST(Shares, TakesWhatFitsForTheOwnerAndTheWhole) {
  struct Case {
    const char* name;
    size_t total, per_owner;
    size_t alice_first, bob_first;  // held before
    const char* who;
    size_t n;
    bool fits;
  };
  const Case cases[] = {
      {"within both", 100, 40, 10, 10, "alice", 30, true},
      {"past the owner's share", 100, 40, 10, 0, "alice", 31, false},
      {"another owner's share is its own", 100, 40, 40, 0, "bob", 40, true},
      {"past the whole", 100, 60, 50, 40, "bob", 20, false},
      {"oversized alone", 100, 40, 0, 0, "alice", 500, true},
      {"oversized beside others of the owner", 100, 40, 1, 0, "alice", 500, false},
      {"no bounds", 0, 0, 1000, 1000, "alice", 1 << 30, true},
  };
  for (const auto& c : cases) {
    auto b = Shares::New({.total = c.total, .per_owner = c.per_owner});
    Shares::Charge a(b, {"alice"}), bob(b, {"bob"});
    a.Force(c.alice_first);
    bob.Force(c.bob_first);
    Shares::Charge next(b, {c.who});
    EXPECT_EQ(next.Take(c.n, milliseconds(0)), c.fits) << c.name;
    EXPECT_EQ(next.held(), c.fits ? c.n : 0) << c.name;
  }
}

// Owners without the reserve fill at most the whole less the reserve
// together, however many they are; reserved owners have the rest, each
// still within its own share.
TEST(Shares, OwnersWithoutTheReserveLeaveItToThoseWithIt) {
  struct Case {
    const char* name;
    size_t first;  // held by three owners without the reserve, in all
    bool reserved;
    size_t n;
    bool fits;
  };
  // 100 in all, 40 per owner, 25 kept: 75 for the others.
  const Case cases[] = {
      {"within the others' part", 60, false, 15, true},
      {"past the others' part", 70, false, 10, false},
      {"the reserve, for one with it", 75, true, 25, true},
      {"within the reserve only", 75, true, 26, false},
      {"one with the reserve in the others' part too", 0, true, 40, true},
      {"oversized alone, without the reserve", 0, false, 500, true},
  };
  for (const auto& c : cases) {
    auto b = Shares::New({.total = 100, .per_owner = 40, .reserve = 25});
    EXPECT_EQ(b->shared_limit(), 75u);
    std::vector<std::unique_ptr<Shares::Charge>> others;
    for (const char* who : {"alice", "bob", "carol"}) {
      others.push_back(std::make_unique<Shares::Charge>(b, ShareOwner{who}));
      others.back()->Force(std::min<size_t>(c.first - std::min(c.first, 30 * (others.size() - 1)), 30));
    }
    ASSERT_EQ(b->held(), c.first) << c.name;
    Shares::Charge next(b, {"dave", c.reserved});
    EXPECT_EQ(next.Take(c.n, milliseconds(0)), c.fits) << c.name;
    EXPECT_EQ(b->AwaitRoom({"erin", c.reserved}, milliseconds(0)), b->held() < (c.reserved ? 100u : 75u)) << c.name;
  }

  {
    // An owner's share still bounds one with the reserve.
    auto b = Shares::New({.total = 100, .per_owner = 40, .reserve = 25});
    Shares::Charge root(b, {"root", true});
    EXPECT_TRUE(root.Take(30, milliseconds(0)));
    EXPECT_FALSE(root.Take(11, milliseconds(0)));
  }
  {
    // ...unless the reserved are held to the whole alone: many charges
    // under one name then pass one owner's share, never the whole, and
    // the others keep theirs.
    auto b = Shares::New({.total = 100, .per_owner = 40, .reserve = 25, .reserved_whole_only = true});
    std::vector<std::unique_ptr<Shares::Charge>> roots;
    for (int i = 0; i < 10; ++i) {
      roots.push_back(std::make_unique<Shares::Charge>(b, ShareOwner{"system:scheduler", true}));
      EXPECT_TRUE(roots.back()->Take(6, milliseconds(0))) << i;
      EXPECT_FALSE(roots.back()->Over()) << i;
    }
    Shares::Charge more(b, {"system:scheduler", true});
    EXPECT_FALSE(more.Take(41, milliseconds(0)));
    EXPECT_TRUE(more.Take(40, milliseconds(0)));
    more.Give(40);
    Shares::Charge alice(b, {"alice"});
    EXPECT_TRUE(alice.Take(10, milliseconds(0)));
    EXPECT_FALSE(alice.Take(31, milliseconds(0)));
  }

  // Streams without the reserve hold back, and their waiters sleep, while
  // one with it goes on.
  auto b = Shares::New({.total = 100, .per_owner = 0, .reserve = 25});
  Shares::Charge alice(b, {"alice"}), root(b, {"root", true});
  alice.Force(80);
  EXPECT_TRUE(alice.Over());
  EXPECT_FALSE(root.Over());
  std::vector<std::string> woken;
  auto holder = std::make_shared<int>();
  alice.WhenRoom(holder, [&] { woken.push_back("alice"); });
  root.WhenRoom(holder, [&] { woken.push_back("root"); });
  EXPECT_EQ(woken, std::vector<std::string>{"root"});
  alice.Give(20);  // 60: within the others' part less its margin
  EXPECT_EQ(woken, (std::vector<std::string>{"root", "alice"}));
}

TEST(Shares, GivesBackAsBytesLeaveAndWhenDropped) {
  auto b = Shares::New({.total = 100, .per_owner = 50});
  {
    Shares::Charge c(b, {"alice"});
    ASSERT_TRUE(c.Take(40, milliseconds(0)));
    c.Give(15);
    EXPECT_EQ(b->held(), 25u);
    EXPECT_EQ(b->held_by("alice"), 25u);
    c.Give(1000);  // never more than it holds
    EXPECT_EQ(b->held(), 0u);
    c.Force(70);
    EXPECT_TRUE(c.Over());
  }
  EXPECT_EQ(b->held(), 0u);
  EXPECT_EQ(b->held_by("alice"), 0u);
}

TEST(Shares, HoldOverCountsTheDifferenceAndSaysWhetherOver) {
  auto b = Shares::New({.total = 1000, .per_owner = 100});
  std::optional<Shares::Charge> alice;
  alice.emplace(b, ShareOwner{"alice"});
  Shares::Charge bob(b, {"bob"});
  bob.Force(30);
  EXPECT_FALSE(alice->HoldOver(60));
  EXPECT_EQ(b->held(), 90u);
  EXPECT_EQ(b->held_by("alice"), 60u);
  EXPECT_TRUE(alice->HoldOver(150));
  EXPECT_EQ(b->held(), 180u);
  EXPECT_EQ(b->held_by("alice"), 150u);
  std::vector<std::string> woken;
  auto holder = std::make_shared<int>();
  alice->WhenRoom(holder, [&] { woken.push_back("alice"); });
  EXPECT_TRUE(alice->HoldOver(150));  // nothing moved: nobody wakes
  EXPECT_TRUE(woken.empty());
  EXPECT_FALSE(alice->HoldOver(20));  // given back: the waiter has room
  EXPECT_EQ(woken, std::vector<std::string>{"alice"});
  EXPECT_EQ(b->held(), 50u);
  EXPECT_EQ(b->held_by("alice"), 20u);
  alice.reset();
  EXPECT_EQ(b->held(), 30u);
  EXPECT_EQ(b->held_by("alice"), 0u);
}

TEST(Shares, AWaitEndsWhenRoomComes) {
  auto b = Shares::New({.total = 100, .per_owner = 100});
  std::optional<Shares::Charge> first;
  first.emplace(b, ShareOwner{"alice"});
  ASSERT_TRUE(first->Take(90, milliseconds(0)));
  Shares::Charge second(b, {"bob"});
  EXPECT_FALSE(second.Take(20, milliseconds(10)));
  std::thread giver([&] { first.reset(); });
  EXPECT_TRUE(second.Take(20, std::chrono::seconds(30)));
  giver.join();
  EXPECT_EQ(b->held(), 20u);
}

TEST(Shares, WaitersWakeOneAtATimeOnceTheirOwnerHasRoomAgain) {
  auto b = Shares::New({.total = 1000, .per_owner = 100});
  Shares::Charge alice(b, {"alice"}), bob(b, {"bob"});
  alice.Force(150);
  bob.Force(50);
  std::vector<std::string> woken;
  auto holder = std::make_shared<int>();
  alice.WhenRoom(holder, [&] { woken.push_back("alice 1"); });
  {
    auto gone = std::make_shared<int>();
    alice.WhenRoom(gone, [&] { woken.push_back("gone"); });
  }
  alice.WhenRoom(holder, [&] { woken.push_back("alice 2"); });
  alice.WhenRoom(holder, [&] { woken.push_back("alice 3"); });
  alice.WhenRoom(holder, [&] { woken.push_back("alice 4"); });
  bob.WhenRoom(holder, [&] { woken.push_back("bob"); });  // room already: at once
  EXPECT_EQ(woken, std::vector<std::string>{"bob"});
  EXPECT_TRUE(b->AwaitRoom({"bob"}, milliseconds(0)));
  EXPECT_FALSE(b->AwaitRoom({"alice"}, milliseconds(0)));
  alice.Give(50);  // at the bound: not room enough yet
  EXPECT_EQ(woken.size(), 1u);
  alice.Give(80);
  EXPECT_EQ(woken, (std::vector<std::string>{"bob", "alice 1"}));
  alice.PassRoom();  // the woken one took nothing: the next has it
  EXPECT_EQ(woken.back(), "alice 2");
  alice.Force(60);  // it wrote and left room: the next wakes
  EXPECT_EQ(woken.back(), "alice 3");
  alice.Force(10);  // past the margin: the last one waits on
  EXPECT_EQ(woken.size(), 4u);
  alice.Give(10);
  EXPECT_EQ(woken, (std::vector<std::string>{"bob", "alice 1", "alice 2", "alice 3", "alice 4"}));
}

// Places counted one each (a user's turns): a waiter for a take wakes only
// once that take fits, not at the bound, and owners full of their own do
// not hold back another's.
TEST(Shares, AWaiterForATakeWakesOnceItFits) {
  auto b = Shares::New({.total = 6, .per_owner = 4});
  Shares::Charge alice(b, {"alice"}), bob(b, {"bob"});
  Shares::Charge alice_next(b, {"alice"}), bob_next(b, {"bob"});
  std::vector<std::string> woken;
  auto holder = std::make_shared<int>();
  ASSERT_TRUE(alice.Take(4));
  alice_next.WhenFits(1, holder, [&] { woken.push_back("alice"); });
  EXPECT_TRUE(woken.empty()) << "alice holds her four: a take of one does not fit";
  ASSERT_TRUE(bob.Take(2));
  bob_next.WhenFits(1, holder, [&] { woken.push_back("bob"); });
  EXPECT_TRUE(woken.empty()) << "bob has room, the whole none";
  alice.Give(1);
  EXPECT_EQ(woken, std::vector<std::string>{"alice"}) << "one at a time, oldest first";
  ASSERT_EQ(alice_next.TryTake(1), Shares::Met::kNone);
  bob.Give(1);
  EXPECT_EQ(woken, (std::vector<std::string>{"alice", "bob"}));
}

// A waiter woken just as its holder went takes nothing and passes nothing;
// its charge going lets the next waiter have the room.
TEST(Shares, AWaiterWokenAsItsHolderWentLeavesTheRoomToTheNext) {
  auto b = Shares::New({.total = 10, .per_owner = 10});
  Shares::Charge alice(b, {"alice"});
  ASSERT_TRUE(alice.Take(10));
  std::vector<std::string> woken;
  auto holder = std::make_shared<int>();
  auto bob = std::make_unique<Shares::Charge>(b, ShareOwner{"bob"});
  Shares::Charge carol(b, {"carol"});
  bob->WhenFits(5, holder, [&] { woken.push_back("bob"); });  // finds its holder gone: does nothing
  carol.WhenFits(5, holder, [&] { woken.push_back("carol"); });
  alice.Give(5);
  EXPECT_EQ(woken, std::vector<std::string>{"bob"});
  bob.reset();
  EXPECT_EQ(woken, (std::vector<std::string>{"bob", "carol"}));
}

// Takes, gives, waits and holders that go while they wait, from many
// threads at once: once everything is given back, every waiter whose holder
// is still there got its turn; none waits on for room there is.
TEST(Shares, NoWaiterIsLeftWaitingWhateverRacesItsWait) {
  auto b = Shares::New({.total = 6, .per_owner = 2});
  struct Waiter {
    explicit Waiter(std::shared_ptr<Shares> b, std::string owner) : charge(std::move(b), {std::move(owner)}) {}
    base::Mutex mu;  // the charge is one user's at a time
    Shares::Charge charge;
    std::atomic<bool> got{false};
  };
  // Woken waiters are served here, as the server posts them.
  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::weak_ptr<Waiter>> wakes;
  bool stop = false;
  auto await = [&](const std::shared_ptr<Waiter>& w) {
    w->charge.WhenFits(1, w, [&, weak = std::weak_ptr<Waiter>(w)] {
      base::MutexLock l(mu);
      wakes.push_back(weak);
      cv.NotifyAll();
    });
  };
  std::thread server([&] {
    for (;;) {
      std::shared_ptr<Waiter> w;
      {
        base::MutexLock l(mu);
        cv.Wait(l, [&]() REQUIRES(mu) { return stop || !wakes.empty(); });
        if (wakes.empty()) return;
        w = wakes.front().lock();
        wakes.pop_front();
      }
      if (!w) continue;  // gone: it passes nothing
      base::MutexLock l(w->mu);
      if (w->charge.TryTake(1) != Shares::Met::kNone) {
        await(w);  // another took it first
        continue;
      }
      w->got = true;
      w->charge.Give(1);
      base::MutexLock l2(mu);
      cv.NotifyAll();
    }
  });
  std::vector<std::shared_ptr<Waiter>> kept;
  base::Mutex kept_mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rnd(t);
      std::vector<std::shared_ptr<Waiter>> going;  // holders that go a little later, in a batch
      for (int i = 0; i < 2000; ++i) {
        if (i % 16 == 0) going.clear();
        auto w = std::make_shared<Waiter>(b, "u" + std::to_string(rnd() % 4));
        {
          base::MutexLock l(w->mu);
          if (w->charge.TryTake(1) == Shares::Met::kNone) {
            if (rnd() % 2) std::this_thread::yield();
            w->charge.Give(1);
            continue;
          }
        }
        await(w);
        if (rnd() % 3 == 0) {
          going.push_back(std::move(w));  // its holder goes while it waits
          continue;
        }
        base::MutexLock l(kept_mu);
        kept.push_back(std::move(w));
      }
    });
  }
  for (auto& c : clients) c.join();
  auto all_got = [&] {
    return std::all_of(kept.begin(), kept.end(), [](const auto& w) { return w->got.load(); });
  };
  {
    base::MutexLock l(mu);
    cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return wakes.empty() && all_got(); });
    stop = true;
    cv.NotifyAll();
  }
  server.join();
  size_t waiting = 0;
  for (const auto& w : kept) waiting += w->got ? 0 : 1;
  EXPECT_EQ(waiting, 0u) << "of " << kept.size() << " waiters kept";
  EXPECT_EQ(b->held(), 0u);
}

// Ten owners, each inside its share, taking all they can however they take
// it, leave one more owner's small take its room, and the reserve to the
// reserved.
TEST(Shares, TenOwnersLeaveAnEleventhItsSmallTake) {
  enum Way { kChunks, kOneAtATime, kForceUntilOver };
  const ShareBounds fair = ShareBounds::Fair(1024, 256, 256);
  EXPECT_EQ(fair.small_holding, 8u);
  EXPECT_EQ(fair.small_room, 88u);
  for (Way way : {kChunks, kOneAtATime, kForceUntilOver}) {
    for (bool fairly : {true, false}) {
      ShareBounds b = fair;
      if (!fairly) b.small_room = 0;
      auto s = Shares::New(b);
      std::vector<std::unique_ptr<Shares::Charge>> ten;
      for (int i = 0; i < 10; ++i) ten.push_back(std::make_unique<Shares::Charge>(s, ShareOwner{"u" + std::to_string(i)}));
      for (bool more = true; more;) {
        more = false;
        for (auto& c : ten) {
          if (way == kChunks) more |= c->Take(60) || c->Take(1);
          if (way == kOneAtATime) more |= c->Take(1);
          if (way == kForceUntilOver && !c->Over()) {
            c->Force(7);
            more = true;
          }
        }
      }
      for (auto& c : ten) EXPECT_LE(c->held(), 256u + 7);
      Shares::Charge eleventh(s, {"eleventh"});
      EXPECT_EQ(eleventh.TryTake(8), fairly ? Shares::Met::kNone : Shares::Met::kWhole) << way;
      EXPECT_EQ(s->AwaitRoom({"other"}, milliseconds(0)), fairly) << way;
      // Past a little the eleventh holds a lot too: the room is not its.
      if (fairly) EXPECT_EQ(eleventh.TryTake(1), Shares::Met::kWhole) << way;
      Shares::Charge root(s, {"root", true});
      EXPECT_TRUE(root.Take(256 - 7)) << way;
    }
  }
}

// The cluster's own at work within the reserve, after ten owners filled
// their part, leave the eleventh its small take; past the reserve what
// they hold more is the others' part.
TEST(Shares, TheReservedWithinTheReserveTakeNoRoomOfTheOthers) {
  struct Case {
    const char* name;
    size_t root;  // taken by one with the reserve once the ten are full
    bool eleventh_fits;
  };
  // 1024 in all, 256 an owner, 256 kept; small room 88 for holders of 8.
  const Case cases[] = {
      {"nothing reserved held", 0, true},
      {"within the reserve", 256, true},
      {"past the reserve by less than the small room left", 256 + 70, true},
      {"past the reserve by all the small room left", 256 + 88, false},
  };
  for (const auto& c : cases) {
    ShareBounds b = ShareBounds::Fair(1024, 256, 256);
    b.reserved_whole_only = true;
    auto s = Shares::New(b);
    std::vector<std::unique_ptr<Shares::Charge>> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(std::make_unique<Shares::Charge>(s, ShareOwner{"u" + std::to_string(i)}));
    for (bool more = true; more;) {
      more = false;
      for (auto& t : ten) more |= t->Take(1);
    }
    ASSERT_EQ(s->held(), 1024u - 256 - 88) << c.name;
    Shares::Charge root(s, {"system:corv-controller-manager", true});
    ASSERT_TRUE(root.Take(c.root)) << c.name;
    Shares::Charge eleventh(s, {"eleventh"});
    EXPECT_EQ(eleventh.TryTake(8) == Shares::Met::kNone, c.eleventh_fits) << c.name;
    // The whole bounds them all together.
    EXPECT_FALSE(root.Take(1024 - s->held() + 1)) << c.name;
    EXPECT_TRUE(root.Take(1024 - s->held())) << c.name;
  }
}

TEST(Shares, SaysWhichBoundItMetAndForgetsOwnersThatHoldNothing) {
  auto s = Shares::New({.total = 10, .per_owner = 4});
  {
    Shares::Charge a(s, {"alice"}), b(s, {"bob"}), c(s, {"carol"});
    EXPECT_EQ(a.TryTake(4), Shares::Met::kNone);
    EXPECT_EQ(a.TryTake(1), Shares::Met::kOwner);
    EXPECT_EQ(b.TryTake(4), Shares::Met::kNone);
    EXPECT_EQ(c.TryTake(3), Shares::Met::kWhole);
    // Another charge of the same owner counts against the same share.
    Shares::Charge a2(s, {"alice"});
    EXPECT_EQ(a2.TryTake(1), Shares::Met::kOwner);
    Shares::Charge moved = std::move(b);
    EXPECT_EQ(s->held_by("bob"), 4u);
    moved = Shares::Charge();
    EXPECT_EQ(s->held_by("bob"), 0u);
    EXPECT_EQ(s->held(), 4u);
  }
  EXPECT_EQ(s->held(), 0u);
  EXPECT_EQ(s->held_by("alice"), 0u);
}

}  // namespace
}  // namespace unicorv::base
