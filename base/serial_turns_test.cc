#include "base/serial_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/held_runs.h"

namespace unicorv::base {
namespace {

constexpr auto kWait = std::chrono::seconds(60);

// A queue read by turns as the node agent's consumers read theirs: every item
// handed over is taken, in order, by one turn at a time.
struct Consumer {
  explicit Consumer(WorkerPool& pool)
      : turns(pool, [this] {
          int inside = ++in_turn;
          EXPECT_EQ(inside, 1) << "two turns at once";
          for (int n = 0; n < 8; ++n) {  // a few per turn, as the agent's readers take
            std::optional<int> v;
            {
              MutexLock l(mu);
              if (q.empty()) break;
              v = q.front();
              q.pop_front();
            }
            MutexLock l(mu);
            got.push_back(*v);
            cv.NotifyAll();
          }
          --in_turn;
          MutexLock l(mu);
          return !q.empty();
        }) {}
  void Hand(int v) {
    {
      MutexLock l(mu);
      q.push_back(v);
    }
    turns.Wake();
  }
  bool WaitGot(size_t n) {
    MutexLock l(mu);
    return cv.WaitFor(l, kWait, [&]() REQUIRES(mu) { return got.size() >= n; });
  }
  base::Mutex mu;
  CondVar cv;
  std::deque<int> q GUARDED_BY(mu);
  std::vector<int> got GUARDED_BY(mu);
  std::atomic<int> in_turn{0};
  SerialTurns turns;  // last: its turns use the above
};

TEST(SerialTurnsOnAPool, ItemsHandedOverWhileIdleAreTakenInOrderOneTurnAtATime) {
  WorkerPool pool({.keep = 0, .max_threads = 4, .idle_exit = std::chrono::milliseconds(50)});
  Consumer c(pool);
  // Idle first: no thread is held for an empty queue.
  ASSERT_EQ(pool.threads(), 0u);
  c.Hand(0);
  ASSERT_TRUE(c.WaitGot(1));
  // Then bursts from one producer while turns run: none lost, none reordered.
  for (int i = 1; i <= 500; ++i) c.Hand(i);
  ASSERT_TRUE(c.WaitGot(501));
  MutexLock l(c.mu);
  for (int i = 0; i <= 500; ++i) ASSERT_EQ(c.got[i], i);
}

TEST(SerialTurnsOnAPool, CloseWaitsForTheTurnUnderWayAndNoneStartsAfter) {
  WorkerPool pool({.keep = 0, .max_threads = 2});
  base::testing::HeldRuns held;
  std::atomic<int> turns_run{0}, turns_ended{0};
  SerialTurns t(pool, [&] {
    ++turns_run;
    EXPECT_TRUE(held.Enter());
    ++turns_ended;
    return false;
  });
  t.Wake();
  ASSERT_TRUE(held.WaitStarted(1));
  // Asks for one more after this one: it runs if the release comes before
  // the close, and the close drops it otherwise. Either way, once Close
  // returns no turn runs and none starts.
  t.Wake();
  int run_at_close = 0;
  std::thread closer([&] {
    t.Close();
    run_at_close = turns_run;
    EXPECT_EQ(turns_ended.load(), run_at_close) << "Close returned while a turn ran";
  });
  held.Release();
  closer.join();
  t.Wake();
  pool.Stop();  // runs anything queued
  EXPECT_EQ(turns_run.load(), run_at_close);
  EXPECT_GE(run_at_close, 1);
}

TEST(SerialTurnsOnAPool, CloseFromTheTurnItselfReturnsAtOnce) {
  WorkerPool pool({.keep = 0, .max_threads = 1});
  base::Notification done;
  SerialTurns* self = nullptr;
  SerialTurns t(pool, [&] {
    self->Close();
    done.Notify();
    return true;  // left work: still no turn follows a close
  });
  self = &t;
  t.Wake();
  ASSERT_TRUE(done.WaitFor(kWait));
  pool.Stop();
}

TEST(SerialTurnsOnAPool, ATurnWaitingOnAPeerLeavesThePoolsBudget) {
  // One thread of budget: a turn that waits on a peer must not keep the
  // pool's other work queued meanwhile.
  WorkerPool pool({.keep = 0, .max_threads = 1});
  base::testing::HeldRuns held;
  SerialTurns t(pool, [&] { return !held.Enter(); }, /*waits_on_peers=*/true);
  t.Wake();
  ASSERT_TRUE(held.WaitStarted(1));
  base::Notification other;
  ASSERT_TRUE(pool.TrySubmit([&] { other.Notify(); }));
  EXPECT_TRUE(other.WaitFor(kWait));
  held.Release();
  t.Close();
}

// Turns woken from a delivery turn run next on the waker's thread, once the
// waker's turn has ended, in the order they were woken; so do the ones they
// wake.
TEST(SerialTurnsOnTheDeliveryPool, WokenTurnsRunNextOnTheWakersThreadInOrder) {
  struct Step {
    char name;
    std::thread::id thread;
    bool waker_done = false;
  };
  Mutex mu;
  CondVar cv;
  std::vector<Step> steps;  // by mu
  std::atomic<bool> a_done{false}, b_done{false};
  std::unique_ptr<SerialTurns> b, c, d;
  // A turn that waits on a lock hands the turns it put off to the pool:
  // the test's own thread takes `mu` only before the first turn and once
  // the last has recorded its step, so no turn waits on it.
  auto record = [&](char name, bool waker_done) {
    MutexLock l(mu);
    steps.push_back({name, std::this_thread::get_id(), waker_done});
    if (steps.size() == 4) cv.NotifyAll();
  };
  d = std::make_unique<SerialTurns>([&] {
    record('d', b_done);
    return false;
  });
  c = std::make_unique<SerialTurns>([&] {
    record('c', a_done);
    return false;
  });
  b = std::make_unique<SerialTurns>([&] {
    record('b', a_done);
    d->Wake();
    b_done = true;
    return false;
  });
  SerialTurns a([&] {
    record('a', true);
    b->Wake();
    c->Wake();
    a_done = true;
    return false;
  });
  {
    MutexLock l(mu);
    a.Wake();
    ASSERT_TRUE(cv.WaitFor(l, kWait, [&]() REQUIRES(mu) { return steps.size() == 4; }));
    std::string order;
    for (const Step& s : steps) {
      order += s.name;
      EXPECT_EQ(s.thread, steps[0].thread) << s.name;
      EXPECT_TRUE(s.waker_done) << s.name;
    }
    EXPECT_EQ(order, "abcd");
  }
  d->Close();
  c->Close();
  b->Close();
  a.Close();
}

// A waker that waits, before its turn ends, for what the turn it woke does:
// the woken turn goes to another thread, and the wait ends.
TEST(SerialTurnsOnTheDeliveryPool, AWakerThatWaitsForTheWokenTurnIsNotLeftWaiting) {
  enum class How { kCondition, kCloseOfIt, kLockItsWaiterHolds, kDestroyOfIt };
  for (How how : {How::kCondition, How::kCloseOfIt, How::kLockItsWaiterHolds, How::kDestroyOfIt}) {
    SCOPED_TRACE(static_cast<int>(how));
    Mutex mu;
    CondVar cv;
    bool woken_ran = false;  // by mu
    Mutex held;              // taken by a thread that waits for the woken turn
    auto woken = std::make_unique<SerialTurns>([&] {
      MutexLock l(mu);
      woken_ran = true;
      cv.NotifyAll();
      return false;
    });
    auto ran = [&] {
      MutexLock l(mu);
      return cv.WaitFor(l, kWait, [&]() REQUIRES(mu) { return woken_ran; });
    };
    std::thread holder;
    Notification holding, waker_done;
    SerialTurns waker([&] {
      if (how == How::kLockItsWaiterHolds) {
        holder = std::thread([&] {
          MutexLock l(held);
          holding.Notify();
          EXPECT_TRUE(ran());
        });
        EXPECT_TRUE(holding.WaitFor(kWait));
      }
      woken->Wake();
      switch (how) {
        case How::kCondition:
          EXPECT_TRUE(ran());
          break;
        case How::kCloseOfIt:
          woken->Close();
          break;
        case How::kLockItsWaiterHolds: {
          MutexLock l(held);
          break;
        }
        case How::kDestroyOfIt:
          woken.reset();
          break;
      }
      waker_done.Notify();
      return false;
    });
    waker.Wake();
    EXPECT_TRUE(waker_done.WaitFor(kWait));
    waker.Close();
    if (holder.joinable()) holder.join();
  }
}

}  // namespace
}  // namespace unicorv::base
