#include "pkg/corvlet/podworkers/pod_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "base/strings/quote.h"
#include "base/testing/log_capture.h"
#include "base/testing/process_threads.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/types.h"
#include "pkg/corvlet/podworkers/pod_killer.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::podworkers {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const v1::Pod> PodOf(std::string uid, std::string name = "p", std::string ns = "") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  p->ObjectMeta.Name = name;
  p->ObjectMeta.Namespace = ns;
  return p;
}

// A sync function the test holds until it lets go, recording what ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int running = 0, max_running = 0;
  std::vector<std::string> synced;
  base::Status result;
  base::Status Sync(const SyncPodOptions& o) {
    std::unique_lock l(mu);
    ++running;
    max_running = std::max(max_running, running);
    synced.push_back(o.Pod->ObjectMeta.Name + ":" + types::SyncPodTypeString(static_cast<int>(o.UpdateType)));
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --running;
    cv.notify_all();
    return result;
  }
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return synced.size() >= n; })) << "waiting for " << n << " syncs";
  }
  void WaitIdle() {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return running == 0; })) << "waiting for the syncs to end";
  }
};

class PodWorkersTest : public ::testing::Test {
 protected:
  PodWorkersTest() : queue_(clock_) {
    cache_->UpdateTime(clock_.Now() + std::chrono::hours(1000));
  }
  std::unique_ptr<PodWorkers> Make(size_t max_threads = 64) {
    return std::make_unique<PodWorkers>(PodWorkers::Options{
        .sync = [this](const SyncPodOptions& o) { return gate_.Sync(o); },
        .cache = cache_.get(),
        .queue = &queue_,
        .clock = &clock_,
        .max_threads = max_threads});
  }
  void Update(PodWorkers& w, std::string uid, std::string name, SyncPodType t,
              std::function<void(const base::Status&)> done = {}, std::string ns = "") {
    w.UpdatePod({.Pod = PodOf(uid, name, std::move(ns)), .UpdateType = t, .OnCompleteFunc = std::move(done)});
  }
  base::clock::FakeClock clock_;
  WorkQueue queue_;
  std::unique_ptr<container::Cache> cache_ = container::NewCache();
  Gate gate_;
};

TEST_F(PodWorkersTest, CoalescesAndKeepsAPendingKill) {
  auto w = Make();
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  Update(*w, "u", "first", SyncPodType::Create);
  gate_.WaitFor(1);
  std::atomic<int> dropped_callbacks = 0;
  Update(*w, "u", "A", SyncPodType::Update, [&](const base::Status&) { ++dropped_callbacks; });
  Update(*w, "u", "B", SyncPodType::Update, [&](const base::Status&) { ++dropped_callbacks; });
  Update(*w, "u", "kill", SyncPodType::Kill);
  Update(*w, "u", "after-kill", SyncPodType::Update, [&](const base::Status&) { ++dropped_callbacks; });
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  gate_.WaitFor(2);
  gate_.WaitIdle();
  w.reset();
  EXPECT_EQ(gate_.synced, (std::vector<std::string>{"first:create", "kill:kill"}));
  EXPECT_EQ(dropped_callbacks, 0);
  EXPECT_EQ(gate_.max_running, 1);
}

// A kill that comes while another waits for the pod's turn is not synced
// again, but its caller hears the outcome of the kill that runs, not
// nothing (a kill's waiter would wait out its time-out and report the pod
// as not killed).
TEST_F(PodWorkersTest, AKillBehindAPendingKillHearsItsOutcome) {
  auto w = Make();
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  Update(*w, "u", "first", SyncPodType::Create);
  gate_.WaitFor(1);
  std::promise<base::Status> one, two;
  Update(*w, "u", "kill-1", SyncPodType::Kill, [&](const base::Status& s) { one.set_value(s); });
  Update(*w, "u", "kill-2", SyncPodType::Kill, [&](const base::Status& s) { two.set_value(s); });
  {
    std::lock_guard l(gate_.mu);
    gate_.result = base::Unavailable("runtime down");
    gate_.open = true;
  }
  gate_.cv.notify_all();
  auto f1 = one.get_future(), f2 = two.get_future();
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready) << "the pending kill's caller was never answered";
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready) << "the second kill's caller was never answered";
  EXPECT_EQ(f1.get().message(), "runtime down");
  EXPECT_EQ(f2.get().message(), "runtime down");
  gate_.WaitIdle();
  w.reset();
  EXPECT_EQ(gate_.synced, (std::vector<std::string>{"first:create", "kill-1:kill"}));
}

// Pods hold no thread: thousands of them share the pool's few, which run
// as many syncs at once as it allows, and every pod is synced. (Of many
// namespaces, a quarter of the pods the cluster's own: together they may
// have every thread.)
TEST_F(PodWorkersTest, ManyPodsShareThePoolsThreads) {
  const int before = base::testing::ProcessThreads();
  auto w = Make(8);
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  const size_t pods = 3000;
  for (size_t i = 0; i < pods; ++i) {
    Update(*w, "u" + std::to_string(i), "p", SyncPodType::Create, {},
           i % 4 == 0 ? std::string(api::kNamespaceSystem) : "ns-" + std::to_string(i));
  }
  gate_.WaitFor(8);
  EXPECT_LE(base::testing::ProcessThreads(), before + 8 + 2);
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  gate_.WaitFor(pods);
  gate_.WaitIdle();
  EXPECT_EQ(gate_.max_running, 8);
  EXPECT_EQ(gate_.synced.size(), pods);
  w.reset();
  EXPECT_LE(base::testing::ProcessThreads(), before + 1);
}

// Syncs that wait on their pods (a stop waiting for its hooks) in four
// namespaces, more of them than the pool has threads: each namespace holds
// at most its share of the threads, the rest of its syncs wait in line with
// none, and another namespace's, the system namespace's and a static pod's
// syncs still run meanwhile. Once the four let go, every one of theirs runs.
TEST_F(PodWorkersTest, NamespacesWhoseSyncsWaitLeaveOthersTheirTurns) {
  const size_t threads = 64, share = threads / 8, per_heavy = 20;
  const std::vector<std::string> heavy = {"a", "b", "c", "d"};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::map<std::string, int> running, most;
  std::set<std::string> done;
  PodWorkers w(PodWorkers::Options{.sync =
                                       [&](const SyncPodOptions& o) {
                                         const std::string& ns = o.Pod->ObjectMeta.Namespace;
                                         std::unique_lock l(mu);
                                         most[ns] = std::max(most[ns], ++running[ns]);
                                         cv.notify_all();
                                         if (std::find(heavy.begin(), heavy.end(), ns) != heavy.end()) {
                                           cv.wait(l, [&] { return open; });
                                         }
                                         --running[ns];
                                         done.insert(o.Pod->ObjectMeta.UID);
                                         cv.notify_all();
                                         return base::OkStatus();
                                       },
                                   .cache = cache_.get(),
                                   .queue = &queue_,
                                   .clock = &clock_,
                                   .max_threads = threads});
  // A failed check still lets the syncs go, or the workers' end waits.
  struct Opener {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& open;
    ~Opener() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
  } opener{mu, cv, open};
  for (const auto& ns : heavy) {
    for (size_t i = 0; i < per_heavy; ++i) Update(w, ns + std::to_string(i), "p", SyncPodType::Kill, {}, ns);
  }
  auto held = [&] {
    int n = 0;
    for (const auto& ns : heavy) n += running[ns];
    return n;
  };
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return held() == static_cast<int>(heavy.size() * share); }))
        << "the four namespaces' syncs under way: " << held();
  }
  auto static_pod = std::make_shared<v1::Pod>(*PodOf("static", "p", "default"));
  static_pod->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kFileSource;
  w.UpdatePod({.Pod = PodOf("fifth", "p", "fifth"), .UpdateType = SyncPodType::Create});
  w.UpdatePod({.Pod = PodOf("system", "p", api::kNamespaceSystem), .UpdateType = SyncPodType::Create});
  w.UpdatePod({.Pod = static_pod, .UpdateType = SyncPodType::Create});
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return done.contains("fifth") && done.contains("system") &&
                                                  done.contains("static"); }))
        << "another namespace's, the system namespace's and a static pod's syncs behind the four's";
    EXPECT_EQ(held(), static_cast<int>(heavy.size() * share));
    open = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return done.size() == heavy.size() * per_heavy + 3; }))
        << done.size() << " synced";
  }
  for (const auto& ns : heavy) EXPECT_EQ(most[ns], static_cast<int>(share)) << ns;
}

// Closed (the agent's end), the turns still queued sync nothing: the end
// waits for the syncs under way only, not for every pod's.
TEST_F(PodWorkersTest, ClosedWorkersSyncNothingMore) {
  auto w = Make(2);
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  std::atomic<int> stopped = 0;
  auto count = [&](const base::Status& s) {
    if (s.code() == base::Code::kCancelled) ++stopped;
  };
  for (int i = 0; i < 50; ++i) {
    Update(*w, "u" + std::to_string(i), "p", SyncPodType::Create, count, "ns-" + std::to_string(i));
  }
  gate_.WaitFor(2);
  Update(*w, "u0", "p", SyncPodType::Update, count);  // pending behind a running sync
  w->Close();
  Update(*w, "late", "late", SyncPodType::Create, count);
  // A kill asked of stopped workers answers at once, not as a late kill.
  EXPECT_EQ(KillPodNow(w.get(), nullptr, 1s)(PodOf("k"), {}, 0).message(), "pod workers stopped");
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  w.reset();
  EXPECT_EQ(gate_.synced.size(), 2u);
  // Every update never synced told its caller so: 48 queued, one pending, one late.
  EXPECT_EQ(stopped.load(), 50);
}

TEST_F(PodWorkersTest, ForgottenWorkerNeverOverlapsItsSuccessor) {
  auto w = Make();
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  Update(*w, "u", "old", SyncPodType::Create);
  gate_.WaitFor(1);
  w->ForgetWorker("u");
  Update(*w, "u", "new", SyncPodType::Create);
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  gate_.WaitFor(2);
  gate_.WaitIdle();
  EXPECT_EQ(gate_.max_running, 1);
  w->ForgetWorker("nobody");
  w->ForgetNonExistingPodWorkers({});
}

// A pod removed while its turn still waits for a newer status: that turn
// syncs nothing (it would start the removed pod's containers again), and a
// kill waiting so still runs. The pod added back is synced.
TEST_F(PodWorkersTest, ForgottenWorkersWaitingTurnSyncsNothing) {
  cache_ = container::NewCache();  // no relist yet: every turn waits
  auto w = Make();
  std::promise<base::Status> dropped;
  Update(*w, "gone", "gone", SyncPodType::Create, [&](const base::Status& s) { dropped.set_value(s); });
  Update(*w, "killed", "killed", SyncPodType::Kill);
  w->ForgetWorker("gone");
  w->ForgetNonExistingPodWorkers({});
  cache_->UpdateTime(clock_.Now() + std::chrono::hours(1));
  EXPECT_EQ(dropped.get_future().get().code(), base::Code::kCancelled);
  gate_.WaitFor(1);
  Update(*w, "gone", "back", SyncPodType::Create);
  gate_.WaitFor(2);
  gate_.WaitIdle();
  w.reset();
  EXPECT_EQ(gate_.synced, (std::vector<std::string>{"killed:kill", "back:create"}));
}

// An update waiting behind the turn under way when its pod is forgotten
// never runs, and its caller hears so at once.
TEST_F(PodWorkersTest, AForgottenPodsWaitingUpdateAnswersItsCaller) {
  auto w = Make();
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  Update(*w, "one", "one", SyncPodType::Create);
  Update(*w, "two", "two", SyncPodType::Create);
  gate_.WaitFor(2);
  std::promise<base::Status> one, two;
  Update(*w, "one", "one", SyncPodType::Kill, [&](const base::Status& s) { one.set_value(s); });
  Update(*w, "two", "two", SyncPodType::Kill, [&](const base::Status& s) { two.set_value(s); });
  w->ForgetWorker("one");
  w->ForgetNonExistingPodWorkers({});
  auto f1 = one.get_future(), f2 = two.get_future();
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready) << "the kill's caller was never answered";
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready) << "the kill's caller was never answered";
  for (auto* f : {&f1, &f2}) {
    base::Status s = f->get();
    EXPECT_EQ(s.code(), base::Code::kCancelled);
    EXPECT_TRUE(base::Is(s, kErrNotSynced)) << s.ToString();  // no failed sync: nothing ran
  }
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  gate_.WaitIdle();
  w.reset();
  // The two pods' turns run side by side: their order is the threads'.
  std::sort(gate_.synced.begin(), gate_.synced.end());
  EXPECT_EQ(gate_.synced, (std::vector<std::string>{"one:create", "two:create"}));
}

TEST_F(PodWorkersTest, RequeueAfterFailureAndSuccess) {
  auto w = Make();
  gate_.result = base::UnknownError("boom");
  std::promise<base::Status> done;
  Update(*w, "bad", "bad", SyncPodType::Create, [&](const base::Status& s) { done.set_value(s); });
  EXPECT_EQ(done.get_future().get().message(), "boom");
  gate_.WaitIdle();
  w.reset();  // the wrap-up has run once the worker is gone
  clock_.Step(9s);
  EXPECT_TRUE(queue_.GetWork().empty());
  clock_.Step(6s);
  EXPECT_EQ(queue_.GetWork(), std::vector<std::string>{"bad"});
  EXPECT_GE(machinery::util::wait::Jitter(60s, 0.5), 60s);
  EXPECT_LT(machinery::util::wait::Jitter(60s, 0.5), 90s);
}

TEST_F(PodWorkersTest, WorkIsDueOnlyOnceItsTimeHasPassed) {
  queue_.Enqueue("now", 0s);
  queue_.Enqueue("twice", 0s);
  queue_.Enqueue("twice", 5s);  // the later schedule replaces the first
  EXPECT_TRUE(queue_.GetWork().empty());  // due this very instant: not yet
  clock_.Step(1ns);
  EXPECT_EQ(queue_.GetWork(), std::vector<std::string>{"now"});
  EXPECT_TRUE(queue_.GetWork().empty());  // taken work leaves the queue
  clock_.Step(5s);
  EXPECT_EQ(queue_.GetWork(), std::vector<std::string>{"twice"});
}

TEST_F(PodWorkersTest, KillPodNow) {
  auto w = Make();
  auto kill = KillPodNow(w.get(), nullptr, 1ms);
  EXPECT_TRUE(kill(PodOf("k"), {}, 0).ok());
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  base::Status late = kill(PodOf("k"), {}, 0);
  EXPECT_EQ(late.message(), "timeout waiting to kill pod");
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  gate_.WaitIdle();

  v1::Pod p;
  struct Case {
    std::optional<int64_t> pod, override_;
    int64_t want;
  } cases[] = {{std::nullopt, 0, 10}, {7, std::nullopt, 10}, {8, std::nullopt, 12}, {31, std::nullopt, 46},
               {std::nullopt, std::nullopt, 10}};
  for (const auto& c : cases) {
    p.Spec.TerminationGracePeriodSeconds = c.pod;
    EXPECT_EQ(KillTimeoutSeconds(p, c.override_), c.want);
  }
}

// A failed sync is told on the pod as "FailedSync" (without the error's
// text), a successful one not at all; a kill that outlasts its wait is
// told as "ExceededGracePeriod".
TEST_F(PodWorkersTest, FailuresAndLateKillsAreToldOnThePod) {
  auto recorder = std::make_shared<testing::FakeRecorder>();
  auto w = std::make_unique<PodWorkers>(PodWorkers::Options{
      .sync = [this](const SyncPodOptions& o) { return gate_.Sync(o); },
      .cache = cache_.get(),
      .queue = &queue_,
      .recorder = recorder,
      .clock = &clock_});
  for (bool fail : {false, true}) {
    gate_.result = fail ? base::UnknownError("boom") : base::OkStatus();
    std::promise<void> done;
    Update(*w, fail ? "bad" : "good", "p", SyncPodType::Create, [&](const base::Status&) { done.set_value(); });
    done.get_future().get();
  }
  gate_.result = base::OkStatus();
  { std::lock_guard l(gate_.mu); gate_.open = false; }
  EXPECT_EQ(KillPodNow(w.get(), recorder, 1ms)(PodOf("k"), {}, 0).message(), "timeout waiting to kill pod");
  { std::lock_guard l(gate_.mu); gate_.open = true; }
  gate_.cv.notify_all();
  w.reset();  // every wrap-up has run
  std::sort(recorder->events.begin(), recorder->events.end());
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"Warning ExceededGracePeriod Container runtime did not kill the pod within "
                                      "specified grace period.",
                                      "Warning FailedSync Error syncing pod"}));
}

// Kills and removals share the pool's fixed budget: past it they queue and
// start no thread; a key queued or running refuses a second start.
TEST(CorvletKeyedRunner, WorkPastThePoolsBudgetQueuesOnePerKey) {
  base::WorkerPool pool({.keep = 0, .max_threads = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, ran = 0, most = 0;
  auto work = [&] {
    std::unique_lock l(mu);
    ++running;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    --running;
    ++ran;
  };
  {
    KeyedRunner runner(pool);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(runner.Start("pod" + std::to_string(i), work));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return running == 2; }));
    }
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(pool.queued(), 4u);
    EXPECT_FALSE(runner.Start("pod0", work)) << "running";
    EXPECT_FALSE(runner.Start("pod5", work)) << "queued";
    EXPECT_TRUE(runner.Running("pod5"));
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  }  // waits for all six
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(most, 2);
}

TEST(CorvletPodKiller, FullQueueRefusesAndOneKillPerPod) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> kills = 0;
  PodKiller killer([&](const container::PodPair&) {
    ++kills;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return base::OkStatus();
  });
  auto pair = [](std::string uid) {
    auto rp = std::make_shared<container::Pod>();
    rp->ID = uid;
    return container::PodPair{nullptr, rp};
  };
  for (size_t i = 0; i < PodKiller::kQueueSize; ++i) ASSERT_TRUE(killer.TrySend(pair("same")));
  EXPECT_FALSE(killer.TrySend(pair("other"))) << "a full queue refuses at once";
  std::stop_source stop;
  std::thread run([&] { killer.Run(stop.get_token()); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!killer.TrySend(pair("other"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "queue drained";
    std::this_thread::yield();
  }
  while (kills < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "both pods killed";
    std::this_thread::yield();
  }
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stop.request_stop();
  run.join();
  EXPECT_EQ(kills, 2) << "fifty pairs of one pod start one kill while it runs";
}

// A failed kill is logged with the runtime's pod name in escapes: a name
// the runtime reports may hold any byte.
TEST(CorvletPodKiller, AFailedKillNamesThePodQuoted) {
  PodKiller killer([](const container::PodPair&) { return base::Unavailable("runtime down"); });
  auto rp = std::make_shared<container::Pod>();
  rp->ID = "u1";
  rp->Name = "we\"b\n";
  base::testing::LogCapture logs;
  ASSERT_TRUE(killer.TrySend(container::PodPair{nullptr, rp}));
  std::stop_source stop;
  std::thread run([&] { killer.Run(stop.get_token()); });
  const std::string want = "Failed killing the pod " + base::strings::Quote(rp->Name) + ": runtime down";
  EXPECT_TRUE(logs.WaitFor(want, 30s)) << ::testing::PrintToString(logs.Lines());
  stop.request_stop();
  run.join();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podworkers
