/*
 * Exercises the scheduler through real cache, lister and predicate objects, with a scripted
 * extender in place of a remote one. A fixture puts the same named nodes into the cache and into a
 * list, and the tests wrap that list in a lister so both sources agree. Predicates answer by node
 * name, which lets a table of strings drive each outcome. Most checks compare the chosen host or
 * the full error text, so they also pin the tie order and the sorting of reasons. Two tests call
 * PrioritizeNodes directly to see exact scores.
 */
#include "plugin/pkg/scheduler/core/generic_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace unicorv::plugin::pkg::scheduler::core {
namespace {

using namespace std::chrono_literals;
using algorithm::FitResult;
using algorithm::NodeRef;
using algorithm::PodRef;

// Carries a fixed text, which is what FitErrorMessage groups and counts by.
class Reason : public algorithm::PredicateFailureReason {
 public:
  explicit Reason(std::string r) : r_(std::move(r)) {}
  std::string GetReason() const override { return r_; }

 private:
  std::string r_;
};

// Labels default to none; the name is what ties a node to its cache entry, its scripted answer and
// its score.
NodeRef Node(const std::string& name, std::map<std::string, std::string> labels = {}) {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.ObjectMeta.Labels = std::move(labels);
  return std::make_shared<v1::Node>(std::move(n));
}

// Every pod shares the namespace "ns", so tests tell pods apart by name alone.
PodRef Pod(const std::string& name) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = name;
  return std::make_shared<v1::Pod>(std::move(p));
}

// Returns the same fixed list on each call and never an error, so a pass fails only in the steps
// after listing.
class Lister : public algorithm::NodeLister {
 public:
  explicit Lister(std::vector<NodeRef> nodes) : nodes_(std::move(nodes)) {}
  base::Result<std::vector<NodeRef>> List() const override { return nodes_; }

 private:
  std::vector<NodeRef> nodes_;
};

// A predicate answering by node name: "" fits, "error:..." fails to check,
// anything else is the reason.
algorithm::FitPredicate ByName(std::map<std::string, std::string> answers) {
  // The answers are captured by copy, so the predicate stays valid after the caller's map is gone.
  return [answers](const v1::Pod&, const algorithm::Metadata*, const schedulercache::NodeInfo* info) {
    if (!info || !info->Node()) return FitResult::Error(base::NotFound("node not found"));
    auto it = answers.find(info->Node()->ObjectMeta.Name);
    // A node missing from the map fits too, so a test lists only the nodes it wants rejected, and
    // an empty map accepts every known node.
    if (it == answers.end() || it->second.empty()) return FitResult::Fits();
    // The prefix is 6 characters long, so "error:disk lookup failed" becomes an error with the
    // message "disk lookup failed".
    if (it->second.starts_with("error:")) return FitResult::Error(base::Internal(it->second.substr(6)));
    return FitResult::Fails(std::make_shared<Reason>(it->second));
  };
}

// An extender whose replies are set through its fields. The defaults report no errors but keep no
// nodes, so a test that goes through Schedule must fill keep or the extender rejects everything.
struct FakeExtender : algorithm::SchedulerExtender {
  std::vector<std::string> keep;  // node names the filter keeps
  algorithm::FailedNodesMap failed;
  base::Status filter_error, prioritize_error;
  algorithm::HostPriorityList scores;
  int64_t weight = 1;
  // Lets a test prove that an extender was skipped, which the resulting host or message alone
  // would not show.
  std::atomic<int> filter_calls{0};

  base::Result<algorithm::ExtenderFilterResult> Filter(const v1::Pod&, const std::vector<NodeRef>& nodes,
                                                       const algorithm::NodeInfoMap&) override {
    ++filter_calls;
    if (!filter_error.ok()) return filter_error;
    algorithm::ExtenderFilterResult r;
    // Walks the incoming nodes rather than keep, so a name in keep that an earlier step already
    // removed does not come back.
    for (const auto& n : nodes) {
      if (std::find(keep.begin(), keep.end(), n->ObjectMeta.Name) != keep.end()) r.nodes.push_back(n);
    }
    // Returned as scripted, without checking it against the nodes kept above; a node may appear in
    // both.
    r.failed = failed;
    return r;
  }
  base::Result<algorithm::ExtenderPrioritizeResult> Prioritize(const v1::Pod&, const std::vector<NodeRef>&) override {
    if (!prioritize_error.ok()) return prioritize_error;
    return algorithm::ExtenderPrioritizeResult{scores, weight};
  }
  base::Status Bind(const v1::Binding&) override { return base::OkStatus(); }
  bool IsBinder() const override { return false; }
};

// Holds the cache and the matching node list. Schedulers made from one fixture share its cache, so
// pods assumed there are seen by their next pass.
struct Fixture {
  std::shared_ptr<schedulercache::Cache> cache =
      schedulercache::Cache::NewWithoutSweep(std::make_shared<base::clock::FakeClock>(), 30s);
  std::vector<NodeRef> nodes;

  explicit Fixture(std::vector<std::string> names) {
    for (const auto& n : names) {
      nodes.push_back(Node(n));
      // A failed insert is reported here, since it would otherwise show up later as a confusing
      // "node not found" reason.
      EXPECT_TRUE(cache->AddNode(nodes.back()).ok());
    }
  }
  // With the default arguments there are no priorities and no extenders, so all fitting nodes
  // score 1 and the tie rotation alone decides.
  std::unique_ptr<GenericScheduler> Make(std::map<std::string, algorithm::FitPredicate> preds,
                                         std::vector<algorithm::PriorityConfig> prios = {}, Extenders ext = {}) {
    return std::make_unique<GenericScheduler>(cache, std::move(preds), algorithm::EmptyMetadataProducer,
                                              std::move(prios), algorithm::EmptyMetadataProducer, std::move(ext));
  }
};

TEST(GenericScheduler, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::map<std::string, std::string> answers;
    std::string want_host;  // empty: fails with want_error
    std::string want_error;
  };
  // In the first row two nodes share one text and the third has another, giving counts 2 and 1. In
  // the second, node a's error leaves b as the only candidate.
  const Case cases[] = {
      {"reasons counted over nodes", {"a", "b", "c"}, {{"a", "Insufficient cpu"}, {"b", "Insufficient cpu"}, {"c", "MatchNodeSelector"}},
       "", "No nodes are available that match all of the following predicates:: Insufficient cpu (2), MatchNodeSelector (1)."},
      {"a predicate error rejects only its node", {"a", "b"}, {{"a", "error:disk lookup failed"}}, "b", ""},
      {"the error is that node's reason", {"a"}, {{"a", "error:disk lookup failed"}}, "",
       "No nodes are available that match all of the following predicates:: disk lookup failed (1)."},
      {"no nodes", {}, {}, "", "no nodes available to schedule pods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.nodes);
    auto g = f.Make({{"P", ByName(c.answers)}});
    auto host = g->Schedule(Pod("p"), Lister(f.nodes));
    if (!c.want_host.empty()) {
      ASSERT_TRUE(host.ok()) << host.status().message();
      EXPECT_EQ(*host, c.want_host);
    } else {
      ASSERT_FALSE(host.ok());
      EXPECT_EQ(host.status().message(), c.want_error);
    }
  }
  // Compares the error kind rather than its text, since callers tell "no nodes" from "no fit" by
  // kind.
  Fixture f({});
  EXPECT_TRUE(base::Is(f.Make({})->Schedule(Pod("p"), Lister({})).status(), kErrNoNodesAvailable));
}

// The only node fails both predicates. Stopping at the first failure would lose "R2 (1)" from the
// message.
TEST(GenericScheduler, EveryPredicateRunsAndAllReasonsAreKept) {
  Fixture f({"a"});
  auto g = f.Make({{"P1", ByName({{"a", "R1"}})}, {"P2", ByName({{"a", "R2"}})}});
  auto host = g->Schedule(Pod("p"), Lister(f.nodes));
  EXPECT_TRUE(base::Is(host.status(), kErrFit));
  EXPECT_EQ(host.status().message(), "No nodes are available that match all of the following predicates:: R1 (1), R2 (1).");
}

TEST(GenericScheduler, EqualScoresRotateInDescendingNameOrder) {
  Fixture f({"a", "b", "c"});
  auto g = f.Make({});
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(*g->Schedule(Pod("p"), Lister(f.nodes)));
  // All three nodes score 1 and sort as c, b, a. The counter runs through 0, 1, 2, 3, and 3 % 3
  // wraps back to c.
  EXPECT_EQ(picks, (std::vector<std::string>{"c", "b", "a", "c"}));
  // A single best host is always chosen; the counter still advances.
  EXPECT_EQ(*g->SelectHost({{"a", 1}, {"b", 5}}), "b");
  // By now the counter is at 5, but only one host has the top score, so the index is 5 % 1 = 0.
  EXPECT_EQ(*g->SelectHost({{"a", 1}, {"b", 5}}), "b");
  EXPECT_FALSE(g->SelectHost({}).ok());
}

TEST(GenericScheduler, WeightedPrioritiesOfEveryFormAreSummedByPosition) {
  Fixture f({"a", "b", "c"});
  algorithm::PriorityConfig map_reduce;
  map_reduce.Map = [](const v1::Pod&, const algorithm::Metadata*, const schedulercache::NodeInfo* info)
      -> base::Result<algorithm::HostPriority> {
    const auto& name = info->Node()->ObjectMeta.Name;
    // Before the reduce, a has 4 and the others 1; doubling gives 8, 2 and 2.
    return algorithm::HostPriority{name, name == "a" ? 4 : 1};
  };
  // Reduce doubles every score.
  map_reduce.Reduce = [](const v1::Pod&, const algorithm::Metadata*, const algorithm::NodeInfoMap&,
                         algorithm::HostPriorityList* l) {
    for (auto& hp : *l) hp.Score *= 2;
    return base::OkStatus();
  };
  map_reduce.Weight = 1;
  algorithm::PriorityConfig whole;
  // With Function set, the map phase skips this config, so it needs no Map.
  whole.Function = [](const v1::Pod&, const algorithm::NodeInfoMap&, const std::vector<NodeRef>& nodes)
      -> base::Result<algorithm::HostPriorityList> {
    algorithm::HostPriorityList l;
    for (const auto& n : nodes) l.push_back({n->ObjectMeta.Name, n->ObjectMeta.Name == "c" ? 3 : 0});
    return l;
  };
  whole.Weight = 3;
  auto ext = std::make_shared<FakeExtender>();
  // PrioritizeNodes never calls Filter, but the Schedule calls further down do, and they need all
  // three nodes to get through.
  ext->keep = {"a", "b", "c"};
  ext->scores = {{"b", 5}, {"zz", 100}};  // a host outside the list adds nothing
  ext->weight = 2;
  // The lambda returns a copy of the node map, so the result does not depend on the local snapshot
  // that ends with it.
  auto l = PrioritizeNodes(Pod("p"), [&] {
    schedulercache::Snapshot s;
    f.cache->UpdateSnapshot(&s);
    return s.nodes;
  }(), nullptr, {map_reduce, whole}, f.nodes, {ext});
  ASSERT_TRUE(l.ok()) << l.status().message();
  // a is 4 * 2 = 8, b is 1 * 2 plus 5 * 2 from the extender = 12, and c is 1 * 2 plus 3 * 3 = 11.
  EXPECT_EQ(*l, (algorithm::HostPriorityList{{"a", 8}, {"b", 12}, {"c", 11}}));

  auto g = f.Make({{"P", ByName({})}}, {map_reduce, whole}, {ext});
  auto best = g->Schedule(Pod("p"), Lister(f.nodes));
  ASSERT_TRUE(best.ok()) << best.status().message();
  EXPECT_EQ(*best, "b");
  // An extender that cannot score changes nothing.
  ext->prioritize_error = base::Unavailable("down");
  // Without the extender's 10 points b falls to 2, so c wins with 11.
  EXPECT_EQ(*g->Schedule(Pod("p"), Lister(f.nodes)), "c");
}

// An extender's reply is outside input: scores at the ends of the range,
// weighted and summed, saturate instead of overflowing.
TEST(GenericScheduler, ExtenderScoresAtTheEndsOfTheRangeSaturate) {
  Fixture f({"a", "b", "c"});
  auto high = std::make_shared<FakeExtender>();
  high->scores = {{"a", INT64_MAX}, {"b", 1}, {"c", INT64_MIN}};
  high->weight = 3;
  auto again = std::make_shared<FakeExtender>();
  again->scores = {{"a", INT64_MAX}, {"c", -1}};
  again->weight = 1;
  // The empty node map does no harm: there are no priorities to look nodes up for, and having
  // extenders avoids the equal-score path that would need them.
  auto l = PrioritizeNodes(Pod("p"), {}, nullptr, {}, f.nodes, {high, again});
  ASSERT_TRUE(l.ok()) << l.status().message();
  // For a, the product with 3 stops at INT64_MAX and adding another INT64_MAX stays there. For c,
  // both the product and the added -1 stay at INT64_MIN. The ordinary score of b is still exact: 1
  // * 3 = 3.
  EXPECT_EQ(*l, (algorithm::HostPriorityList{{"a", INT64_MAX}, {"b", 3}, {"c", INT64_MIN}}));
}

TEST(GenericScheduler, PriorityErrorsFailThePass) {
  Fixture f({"a", "b"});
  algorithm::PriorityConfig bad;
  bad.Map = [](const v1::Pod&, const algorithm::Metadata*, const schedulercache::NodeInfo*)
      -> base::Result<algorithm::HostPriority> { return base::Internal("broken"); };
  bad.Weight = 1;
  auto host = f.Make({}, {bad})->Schedule(Pod("p"), Lister(f.nodes));
  ASSERT_FALSE(host.ok());
  // Each of the two nodes records its own map error, and the aggregate keeps both although the
  // texts are equal.
  EXPECT_EQ(host.status().message(), "[broken, broken]");
}

TEST(GenericScheduler, ExtendersFilterInOrderAndAnEmptyAnswerEndsFiltering) {
  Fixture f({"a", "b", "c"});
  auto first = std::make_shared<FakeExtender>();
  first->keep = {};
  first->failed = {{"a", "extender says no"}, {"b", "extender says no"}};
  auto second = std::make_shared<FakeExtender>();
  second->keep = {"a", "b", "c"};
  // Node c fails the predicate, so the first extender receives only a and b and keeps neither.
  auto g = f.Make({{"P", ByName({{"c", "Other"}})}}, {}, {first, second});
  auto host = g->Schedule(Pod("p"), Lister(f.nodes));
  ASSERT_FALSE(host.ok());
  // Predicate and extender reasons are counted together. "Other" comes first because upper-case
  // letters sort before lower-case ones.
  EXPECT_EQ(host.status().message(),
            "No nodes are available that match all of the following predicates:: Other (1), extender says no (2).");
  EXPECT_EQ(second->filter_calls.load(), 0);

  // A filter error fails the pass with that error.
  first->filter_error = base::Unavailable("Failed filter with extender at URL x, code 500");
  EXPECT_EQ(g->Schedule(Pod("p"), Lister(f.nodes)).status().message(), "Failed filter with extender at URL x, code 500");

  // The kept nodes go on to the next extender.
  first->filter_error = base::OkStatus();
  // The first extender still lists a and b as failed, yet b can win: failure reasons matter only
  // when no node is left.
  first->keep = {"a", "b"};
  second->keep = {"b"};
  EXPECT_EQ(*g->Schedule(Pod("p"), Lister(f.nodes)), "b");
}

TEST(GenericScheduler, AssumedPodsCountInTheNextPass) {
  Fixture f({"a", "b"});
  // Fits only on nodes with no pod yet.
  algorithm::FitPredicate empty_node = [](const v1::Pod&, const algorithm::Metadata*,
                                          const schedulercache::NodeInfo* info) {
    return info->Pods().empty() ? FitResult::Fits() : FitResult::Fails(std::make_shared<Reason>("Busy"));
  };
  auto g = f.Make({{"Empty", empty_node}});
  // Equal scores send p1 to b, the first in descending name order. The assumed pod makes b busy,
  // so p2 can only go to a.
  for (const char* name : {"p1", "p2"}) {
    auto host = g->Schedule(Pod(name), Lister(f.nodes));
    ASSERT_TRUE(host.ok()) << host.status().message();
    auto assumed = std::make_shared<v1::Pod>(*Pod(name));
    // Setting the node name before AssumePod is what places the pod on the chosen host in the
    // cache, and the next pass picks that up when it refreshes its snapshot.
    assumed->Spec.NodeName = *host;
    ASSERT_TRUE(f.cache->AssumePod(assumed).ok());
  }
  // Both nodes now hold one pod, so the same reason is counted twice and nothing fits.
  EXPECT_EQ(g->Schedule(Pod("p3"), Lister(f.nodes)).status().message(),
            "No nodes are available that match all of the following predicates:: Busy (2).");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::core
