/*
 * Drives RouteController against an in-memory cloud and node client and checks which routes are
 * created and deleted, which conditions are written and what is logged. Most tests build a
 * Fixture, pass nodes and routes straight to Reconcile and read back what the fakes recorded; one
 * goes through Run to see an exception handled. Reconcile returns after its pool has finished, so
 * the results can be read without further waiting. The fakes lock their records because pool
 * workers call them concurrently.
 */
#include "pkg/controller/route/routecontroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/testing/panic_recorder.h"

namespace unicorv::pkg::controller::route {
namespace {

using namespace std::chrono_literals;
namespace net = ::unicorv::machinery::util::net;

// Fake cloud that records successful creations and deletions by name, fails the first few
// creations per node and measures how many creations overlap. ListRoutes hands out `routes`,
// though tests calling Reconcile directly pass the list themselves.
class FakeRoutes final : public cloudprovider::Routes {
 public:
  explicit FakeRoutes(int failures_per_create = 0) : failures_(failures_per_create) {}
  base::Status CreateRoute(const std::string&, const std::string& hint, const cloudprovider::Route& r) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this thread has stored its count or another has stored one at least as high.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    base::Status st = base::OkStatus();
    {
      base::MutexLock l(mu_);
      // Counted per node with a post-increment: with failures_ at 1 the first attempt sees 0 and
      // fails, the second sees 1 and succeeds.
      if (attempts_[r.TargetNode]++ < failures_) st = base::Unavailable("cloud says no");
      if (st.ok()) created_.push_back(r.TargetNode + " " + r.DestinationCIDR + " " + hint);
    }
    --in_flight_;
    if (step_clock) step_clock->Step(call_takes);
    return st;
  }
  base::Status DeleteRoute(const std::string&, const cloudprovider::Route& r) override {
    if (step_clock) step_clock->Step(call_takes);
    base::MutexLock l(mu_);
    deleted_.push_back(r.Name);
    return base::OkStatus();
  }
  base::Result<std::vector<cloudprovider::Route>> ListRoutes(const std::string&) override {
    if (!fault.empty()) throw std::runtime_error(fault);
    return routes;
  }
  std::vector<std::string> created() {
    base::MutexLock l(mu_);
    // Workers finish in no fixed order, so the record is sorted to let tests compare whole lists.
    std::sort(created_.begin(), created_.end());
    return created_;
  }
  std::vector<std::string> deleted() {
    base::MutexLock l(mu_);
    std::sort(deleted_.begin(), deleted_.end());
    return deleted_;
  }
  std::vector<cloudprovider::Route> routes;
  // When set, ListRoutes throws it, as a faulty cloud client would.
  std::string fault;
  std::atomic<int> max_in_flight_{0};
  // When set, each call moves this clock on by `call_takes`.
  base::clock::FakeClock* step_clock = nullptr;
  base::clock::Duration call_takes{};

 private:
  const int failures_;
  std::atomic<int> in_flight_{0};
  base::Mutex mu_;
  std::map<std::string, int> attempts_ GUARDED_BY(mu_);
  std::vector<std::string> created_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
};

// Fake node client that keeps each patch as the node's name followed by the patch body, which
// tests search for the condition's reason.
class FakeNodes final : public util::node::NodesClient {
 public:
  // The first `conflicts` patches are answered as the API answers a stale
  // write, through the typed client.
  explicit FakeNodes(int conflicts = 0) : conflicts_(conflicts) {}
  base::Result<api::Node> Patch(const std::string& name, std::string_view, const std::string& data,
                                const std::vector<std::string>&) override {
    base::MutexLock l(mu_);
    // Recorded before the answer is chosen, so refused writes count as well; the retry tests rely
    // on that.
    patches_.push_back(name + " " + data);
    // With one conflict the first patch is refused and the second accepted. The counter goes on
    // below zero without effect.
    if (conflicts_-- > 0) {
      return machinery::util::errors::Error(machinery::api::errors::NewConflict({"", "nodes"}, name,
                                                                                base::Aborted("stale")))
          .ToStatus();
    }
    return api::Node{};
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    return Patch(name, "", data, {"status"});
  }
  std::vector<std::string> patches() {
    base::MutexLock l(mu_);
    return patches_;
  }

 private:
  base::Mutex mu_;
  int conflicts_ GUARDED_BY(mu_);
  std::vector<std::string> patches_ GUARDED_BY(mu_);
};

// Builds a node whose UID is "uid-" plus its name, the value that comes back as the creation hint.
// Without the third argument the node carries no condition, which differs from one with status
// "True".
std::shared_ptr<const v1::Node> Node(const std::string& name, const std::string& cidr,
                                     std::optional<std::string> network_unavailable = std::nullopt) {
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Name = name;
  n->ObjectMeta.UID = "uid-" + name;
  n->Spec.PodCIDR = cidr;
  if (network_unavailable) {
    api::NodeCondition c;
    c.Type = "NetworkUnavailable";
    c.Status = *network_unavailable;
    n->Status.Conditions.push_back(c);
  }
  return n;
}

// Wires a controller to the fakes. The controller is declared last and so destroyed first, while
// the routes and clock it points to still exist.
struct Fixture {
  explicit Fixture(int failures = 0, std::string cluster = "10.244.0.0/16", int conflicts = 0,
                   base::clock::Clock* clock = &base::clock::RealClock::Get())
      : routes(failures), nodes(std::make_shared<FakeNodes>(conflicts)), clock(*clock) {
    std::optional<net::IPNet> range;
    // An empty string leaves the range unset, giving a controller that is responsible for no
    // route.
    if (!cluster.empty()) range = net::ParseCIDR(cluster)->net;
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs = *client::corvane::Clientset::NewForConfig(c);
    factory = std::make_unique<client::informers::SharedInformerFactory>(cs, 0s);
    // The null informer means Run has no cache to wait for. `this->clock` is the member; the plain
    // name would be the pointer parameter. The factory is not started here, so the lister is not
    // what supplies nodes to these tests.
    controller = std::make_unique<RouteController>(&routes, nodes, nullptr, factory->Core().V1().Nodes().Lister(),
                                                   "corvane", range, &this->clock);
  }
  std::shared_ptr<client::corvane::Clientset> cs;
  std::unique_ptr<client::informers::SharedInformerFactory> factory;
  FakeRoutes routes;
  std::shared_ptr<FakeNodes> nodes;
  base::clock::Clock& clock;
  std::unique_ptr<RouteController> controller;
};

TEST(RouteReconcile, RoutesFollowPodRanges) {
  Fixture f;
  // Each route stands for one reason to keep or delete, and its name tells which; "ok" is the one
  // that matches its node fully.
  f.routes.routes = {
      {"r-ok", "ok", "10.244.1.0/24", false},
      {"r-moved", "moved", "10.244.2.0/24", false},       // its node now has 10.244.9.0/24
      {"r-norange", "norange", "10.244.3.0/24", false},   // its node has no range
      {"r-gone", "gone", "10.244.4.0/24", false},         // no such node
      {"r-hole", "hole", "10.244.5.0/24", true},          // same range, but a blackhole
      {"r-outside", "gone", "10.0.0.0/8", false},         // partly outside the cluster range
      {"r-garbage", "gone", "not a range", false},
  };
  f.controller->Reconcile({Node("ok", "10.244.1.0/24", "False"), Node("moved", "10.244.9.0/24"),
                           Node("norange", ""), Node("hole", "10.244.5.0/24", "False")},
                          f.routes.routes);
  // "hole" is absent because its listed route already has the right range, and "norange" because
  // it has none to route to.
  EXPECT_EQ(f.routes.created(), std::vector<std::string>{"moved 10.244.9.0/24 uid-moved"});
  EXPECT_EQ(f.routes.deleted(), (std::vector<std::string>{"r-gone", "r-hole", "r-moved", "r-norange"}));
}

TEST(RouteReconcile, NetworkConditionIsWrittenOnlyWhenNotAlreadyFalse) {
  // The route is right in all three cases, so the condition's earlier state alone decides whether
  // a patch is sent.
  for (std::optional<std::string> cond : {std::optional<std::string>(), std::optional<std::string>("True"),
                                          std::optional<std::string>("False")}) {
    SCOPED_TRACE(cond.value_or("<none>"));
    Fixture f;
    f.routes.routes = {{"r", "n", "10.244.1.0/24", false}};
    f.controller->Reconcile({Node("n", "10.244.1.0/24", cond)}, f.routes.routes);
    auto patches = f.nodes->patches();
    if (cond == "False") {
      EXPECT_TRUE(patches.empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      EXPECT_NE(patches[0].find("\"RouteCreated\""), std::string::npos) << patches[0];
    }
  }
}

// A conflicting condition write is tried again, three writes at most.
TEST(RouteReconcile, ConflictingConditionWritesAreRetriedThreeTimes) {
  // One conflict takes two writes, the refused one and the accepted one. Five conflicts would
  // outlast the retries, so the count stops at three.
  for (auto [conflicts, writes] : {std::pair{1, 2u}, std::pair{5, 3u}}) {
    SCOPED_TRACE(conflicts);
    Fixture f(0, "10.244.0.0/16", conflicts);
    f.controller->Reconcile({Node("n", "10.244.1.0/24", "True")}, {{"r", "n", "10.244.1.0/24", false}});
    EXPECT_EQ(f.nodes->patches().size(), writes);
  }
}

TEST(RouteReconcile, FailedCreationIsRetriedAndMarked) {
  // Each attempt writes the condition; five failures in a row leave the
  // node marked "NoRouteCreated" until a later pass.
  struct Case {
    int failures;
    size_t patches;
    bool created;
  };
  // One failure gives two patches, "NoRouteCreated" and then "RouteCreated". Five failures use up
  // kMaxRetries, so five patches are sent and nothing is created. The fixture's default clock is
  // the real one, so the second case truly waits out its 1.5 s of back-off.
  for (const Case& k : {Case{1, 2, true}, Case{5, 5, false}}) {
    SCOPED_TRACE(k.failures);
    Fixture f(k.failures);
    f.controller->Reconcile({Node("n", "10.244.1.0/24")}, {});
    EXPECT_EQ(f.routes.created().size(), k.created ? 1u : 0u);
    auto patches = f.nodes->patches();
    ASSERT_EQ(patches.size(), k.patches);
    for (size_t i = 0; i < patches.size(); ++i) {
      // Only the final patch of a case that ends in a creation may report success; those before it
      // must report failure.
      const bool last_success = k.created && i + 1 == patches.size();
      EXPECT_NE(patches[i].find(last_success ? "\"RouteCreated\"" : "\"NoRouteCreated\""), std::string::npos)
          << patches[i];
    }
  }
}

TEST(RouteReconcile, CreationAndDeletionLinesTellTheirTimesAsDurations) {
  base::clock::FakeClock clock;
  Fixture f(0, "10.244.0.0/16", 0, &clock);
  // The fake cloud moves the same clock the controller reads, so the logged times are exact:
  // nothing advances it before the call, and the call itself adds `call_takes`.
  f.routes.step_clock = &clock;
  base::testing::LogCapture log;
  // 61.5 s crosses a minute, so the text has to carry over to "1m1.5s"; 2500 µs below has to come
  // out as "2.5ms".
  f.routes.call_takes = 61500ms;
  f.controller->Reconcile({Node("n", "10.244.1.0/24")}, {});
  f.routes.call_takes = 2500us;
  f.controller->Reconcile({}, {{"stale", "gone", "10.244.9.0/24", false}});
  for (const char* line : {"Creating route for node n 10.244.1.0/24 with hint uid-n, throttled 0s",
                           "Created route for node n 10.244.1.0/24 with hint uid-n after 1m1.5s",
                           "Deleted route stale 10.244.9.0/24 after 2.5ms"}) {
    EXPECT_TRUE(log.Has(line)) << line << "\n" << ::testing::PrintToString(log.Lines());
  }
}

TEST(RouteReconcile, CreationsAreBoundedAndWithoutRangeNothingIsDeleted) {
  Fixture f(0, "");
  std::vector<std::shared_ptr<const v1::Node>> nodes;
  for (int i = 0; i < 250; ++i) nodes.push_back(Node("n" + std::to_string(i), fmt::format("10.{}.{}.0/24", i / 250, i % 250)));
  // Names n0 with a range that is not n0's, so n0 still needs a creation and the total stays 250.
  // With a cluster range covering it, this route would be deleted.
  f.routes.routes = {{"stale", "n0", "10.99.0.0/24", false}};
  f.controller->Reconcile(nodes, f.routes.routes);
  EXPECT_EQ(f.routes.created().size(), 250u);
  EXPECT_LE(f.routes.max_in_flight_.load(), kMaxConcurrentRouteCreations);
  EXPECT_TRUE(f.routes.deleted().empty());
}

TEST(RouteRun, AFaultInAPassIsReportedByTheCrashGuard) {
  machinery::util::runtime::testing::PanicRecorder panics;
  base::testing::LogCapture log;
  Fixture f;
  f.routes.fault = "cloud client fault";
  std::stop_source stop;
  // Returns although no stop is requested: the exception leaves the loop on the first pass, before
  // the 10 s sleep. Both log lines must still appear.
  f.controller->Run(stop.get_token(), 10s);
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"cloud client fault"});
  EXPECT_TRUE(log.Has("Starting route controller")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("Shutting down route controller")) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace unicorv::pkg::controller::route
