/*
 * Checks the deleter against an in-memory server that holds one namespace and its objects by
 * resource name. A test sets up discovery and the fake's contents, runs Delete, and then compares
 * the returned error, the recorded calls and what is left. The order of recorded calls matters as
 * much as the result, since it shows which steps were skipped. The fake's state is guarded by its
 * mutex, so tests take the lock in short blocks and release it before they run the deleter.
 */
#include "pkg/controller/namespace/deletion/namespaced_resources_deleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::namespace_::deletion {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using machinery::apis::meta::v1::unstructured::Unstructured;

const GroupVersionResource kPods{"", "v1", "pods"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Makes the entry that discovery would return for one namespaced resource. The verbs decide which
// operations the deleter tries.
metav1::APIResource Res(std::string name, std::vector<std::string> verbs) {
  metav1::APIResource r;
  r.Name = std::move(name);
  r.Namespaced = true;
  r.Verbs = metav1::Verbs{std::move(verbs)};
  return r;
}

// The group version v1 parses to an empty group, which is what makes these entries match kPods and
// kConfigMaps.
ResourceLists CoreLists(std::vector<metav1::APIResource> rs) {
  metav1::APIResourceList l;
  l.GroupVersion = "v1";
  l.APIResources = std::move(rs);
  return {l};
}

// Contains delete, list and deletecollection, the three verbs the deleter looks at, so a resource
// with this set starts with nothing recorded as unsupported.
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "watch"};

// The server as the deleter sees it: one namespace and untyped objects per
// resource, with every call recorded.
class FakeClient final : public DeletionClient {
 public:
  base::Mutex mu;
  // Empty means that the namespace does not exist, and GetNamespace then answers not found.
  std::optional<v1::Namespace> ns GUARDED_BY(mu);
  std::map<std::string, std::vector<Unstructured>> items GUARDED_BY(mu);  // by resource
  std::vector<v1::Pod> pods GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<v1::Namespace> finalized GUARDED_BY(mu);
  // An empty entry stands for a delete sent without options, which keeps it apart from one with
  // default options.
  std::vector<std::optional<metav1::DeleteOptions>> ns_deletes GUARDED_BY(mu);
  int status_conflicts GUARDED_BY(mu) = 0;     // this many status writes conflict
  std::string uid_after_conflict GUARDED_BY(mu);  // the namespace is re-created on conflict
  // Set to false to play a server that accepts the delete while the objects stay listed, as pods
  // do during their grace period.
  bool collection_delete_removes GUARDED_BY(mu) = true;
  std::set<std::string> collection_delete_refused GUARDED_BY(mu);  // answer MethodNotAllowed
  std::map<std::string, Error> list_errors GUARDED_BY(mu);         // by resource
  std::set<std::string> no_client GUARDED_BY(mu);                  // the pool has no client for these

  // Returns a copy taken under the lock. It locks mu itself, so tests call it before they take the
  // lock for their own checks.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu);
    return calls;
  }

  std::pair<v1::Namespace, Error> GetNamespace(const std::string& name) override {
    base::MutexLock l(mu);
    calls.push_back("get ns");
    if (!ns) return {{}, Error(apierrors::NewNotFound({"", "namespaces"}, name))};
    return {*ns, {}};
  }
  std::pair<v1::Namespace, Error> UpdateNamespaceStatus(const v1::Namespace& n) override {
    base::MutexLock l(mu);
    calls.push_back("status " + n.Status.Phase);
    if (status_conflicts > 0) {
      --status_conflicts;
      // Changing the stored UID here means that the read after the conflict finds another
      // namespace under the same name.
      if (!uid_after_conflict.empty()) ns->ObjectMeta.UID = uid_after_conflict;
      return {{}, Error(apierrors::NewConflict({"", "namespaces"}, n.ObjectMeta.Name, Error()))};
    }
    // Only the status is taken over, so the finalizers in the stored spec survive a status write
    // that was sent without a spec.
    ns->Status = n.Status;
    return {*ns, {}};
  }
  std::pair<v1::Namespace, Error> FinalizeNamespace(const v1::Namespace& n) override {
    base::MutexLock l(mu);
    calls.push_back("finalize");
    finalized.push_back(n);
    // Stores just the spec and leaves the namespace in place, so the deleter has to send the
    // delete itself.
    ns->Spec = n.Spec;
    return {*ns, {}};
  }
  Error DeleteNamespace(const std::string& name, const metav1::DeleteOptions* opts) override {
    base::MutexLock l(mu);
    // The delete is recorded but the namespace stays, so a later pass in the same test still finds
    // it.
    calls.push_back("delete ns");
    ns_deletes.push_back(opts ? std::optional(*opts) : std::nullopt);
    return {};
  }
  // Leaves no trace in calls, so a resource without a client can be shown to have received no
  // requests.
  Error ClientFor(const GroupVersionResource& gvr) override {
    base::MutexLock l(mu);
    if (!no_client.count(gvr.Resource)) return {};
    return Error(base::Status(base::Code::kNotFound, "no client for " + gvr.Resource));
  }
  Error DeleteCollection(const GroupVersionResource& gvr, const std::string&,
                         const metav1::DeleteOptions& opts) override {
    base::MutexLock l(mu);
    // Recorded before the refusal is decided, so a refused attempt shows up in the calls too. The
    // propagation policy is part of the text, which lets a comparison of calls check it as well.
    calls.push_back("deletecollection " + gvr.Resource + " " + opts.PropagationPolicy.value_or(""));
    if (collection_delete_refused.count(gvr.Resource)) {
      return Error(apierrors::NewMethodNotSupported({gvr.Group, gvr.Resource}, "deletecollection"));
    }
    if (collection_delete_removes) RemoveWithoutFinalizers(gvr.Resource);
    return {};
  }
  std::pair<UnstructuredList, Error> List(const GroupVersionResource& gvr, const std::string&) override {
    base::MutexLock l(mu);
    calls.push_back("list " + gvr.Resource);
    if (auto it = list_errors.find(gvr.Resource); it != list_errors.end()) return {{}, it->second};
    UnstructuredList out;
    out.Items = items[gvr.Resource];
    return {out, {}};
  }
  Error DeleteItem(const GroupVersionResource& gvr, const std::string&, const std::string& name,
                   const metav1::DeleteOptions& opts) override {
    base::MutexLock l(mu);
    calls.push_back("delete " + gvr.Resource + "/" + name + " " + opts.PropagationPolicy.value_or(""));
    auto& v = items[gvr.Resource];
    // Removes the item even if it has finalizers, unlike the collection delete. A name that is not
    // there is no error.
    std::erase_if(v, [&](const Unstructured& u) { return u.GetName() == name; });
    return {};
  }
  // Reads its own list, separate from the untyped objects under pods. A test that needs both the
  // grace period and a leftover object must fill both.
  std::pair<v1::PodList, Error> ListPods(const std::string&) override {
    base::MutexLock l(mu);
    v1::PodList out;
    out.Items = pods;
    return {out, {}};
  }

 private:
  // Mimics a server that keeps an object until its finalizers are gone: those with one stay listed
  // after the collection delete.
  void RemoveWithoutFinalizers(const std::string& resource) REQUIRES(mu) {
    std::erase_if(items[resource], [](const Unstructured& u) {
      auto f = u.GetFinalizers();
      return !f || f->empty();
    });
  }
};

Unstructured Item(std::string name, std::vector<std::string> finalizers = {}) {
  Unstructured u;
  u.SetName(std::move(name));
  if (!finalizers.empty()) u.SetFinalizers(finalizers);
  return u;
}

class DeleterTest : public ::testing::Test {
 protected:
  base::clock::FakeClock clock;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // The deleter's discovery function reads this field at each call, so a test must set it before
  // it calls Deleter, whose constructor already asks.
  ResourceLists discovery = CoreLists({Res("pods", kAllVerbs), Res("configmaps", kAllVerbs)});

  // Puts a namespace with a deletion timestamp into the fake. The timestamp is counted back from
  // the fake clock, so ago is exactly the age that the estimate code sees.
  void Terminating(std::vector<std::string> finalizers, base::clock::Duration ago = 0s) {
    v1::Namespace n;
    n.ObjectMeta.Name = "team";
    n.ObjectMeta.UID = "uid-1";
    auto secs = (clock.Now() - ago).time_since_epoch() / 1s;
    n.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(secs, 0);
    n.Spec.Finalizers = std::move(finalizers);
    base::MutexLock l(client->mu);
    client->ns = n;
  }
  // Uses corvane as the token and deletes the namespace when done. The tests with conflicts pass
  // the real clock, because the retries sleep on the clock they are given.
  std::shared_ptr<NamespacedResourcesDeleter> Deleter(base::clock::Clock* c = nullptr) {
    return std::make_shared<NamespacedResourcesDeleter>(
        client, [this] { return std::pair<ResourceLists, Error>(discovery, {}); }, "corvane", true,
        c ? c : &clock);
  }
};

TEST_F(DeleterTest, NamespaceWithoutFinalizersIsDeletedAtOnceWithItsUIDAsPrecondition) {
  Terminating({});
  {
    base::MutexLock l(client->mu);
    // Still present when the namespace is deleted: with no finalizers the sweep is skipped, so the
    // calls below contain nothing about configmaps.
    client->items["configmaps"] = {Item("left")};
  }
  ASSERT_FALSE(Deleter()->Delete("team"));
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{"get ns", "status Terminating", "delete ns"}));
  base::MutexLock l(client->mu);
  ASSERT_EQ(client->ns_deletes.size(), 1u);
  ASSERT_TRUE(client->ns_deletes[0] && client->ns_deletes[0]->Preconditions);
  EXPECT_EQ(client->ns_deletes[0]->Preconditions->UID, "uid-1");
}

TEST_F(DeleterTest, EmptiedNamespaceLosesOnlyTheTokenAndIsDeletedWhenNoFinalizerIsLeft) {
  struct Case {
    std::string name;
    std::vector<std::string> finalizers;
    std::vector<std::string> left;
    bool deleted;
  };
  // In the second case the token is taken out of four entries and the double zeta shrinks to one.
  // The two that are left keep the namespace from being deleted.
  for (const Case& c : std::vector<Case>{
           {"token only", {"corvane"}, {}, true},
           {"others stay sorted, without duplicates", {"zeta", "corvane", "alpha", "zeta"}, {"alpha", "zeta"}, false},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case keeps the recorded calls and writes of the case before out of the
    // checks.
    client = std::make_shared<FakeClient>();
    Terminating(c.finalizers);
    {
      base::MutexLock l(client->mu);
      client->items["configmaps"] = {Item("a"), Item("b")};
    }
    ASSERT_FALSE(Deleter()->Delete("team"));
    base::MutexLock l(client->mu);
    EXPECT_TRUE(client->items["configmaps"].empty());
    ASSERT_EQ(client->finalized.size(), 1u);
    EXPECT_EQ(client->finalized[0].Spec.Finalizers, c.left);
    EXPECT_EQ(client->ns_deletes.size(), c.deleted ? 1u : 0u);
    EXPECT_NE(std::find(client->calls.begin(), client->calls.end(), "deletecollection configmaps Background"),
              client->calls.end());
  }
}

TEST_F(DeleterTest, PodsGracePeriodGivesTheEstimateUntilItRunsOut) {
  auto pod = [](std::string phase, std::optional<int64_t> grace) {
    v1::Pod p;
    p.Status.Phase = std::move(phase);
    p.Spec.TerminationGracePeriodSeconds = grace;
    return p;
  };
  struct Case {
    std::string name;
    std::vector<v1::Pod> pods;
    base::clock::Duration deleted_ago;
    int64_t estimate;        // 0: no remaining-content answer
    std::string error_part;  // expected error text part, if any
  };
  // In the first case 10 seconds have passed, yet the answer is 30 and not 20, since the estimate
  // is not reduced over time. In the second, 60 and 90 belong to finished pods, which leaves 5. In
  // the third, 30 seconds have passed on a grace of 30, so the estimate is 0 and the leftover pod
  // is an error.
  for (const Case& c : std::vector<Case>{
           {"largest grace counts", {pod("Running", 30), pod("Running", 10), pod("Pending", {})}, 10s, 30, ""},
           {"finished pods do not count", {pod("Succeeded", 60), pod("Failed", 90), pod("Running", 5)}, 1s, 5, ""},
           {"grace run out, pods without finalizers left",
            {pod("Running", 30)},
            30s,
            0,
            "unexpected items still remain in namespace: team for gvr: /v1, Resource=pods"},
       }) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeClient>();
    Terminating({"corvane"}, c.deleted_ago);
    {
      base::MutexLock l(client->mu);
      client->pods = c.pods;
      client->items["pods"] = {Item("p")};  // still listed: terminating
      client->collection_delete_removes = false;
    }
    Error err = Deleter()->Delete("team");
    if (c.estimate > 0) {
      const auto* rem = err.As<ResourcesRemainingError>();
      ASSERT_NE(rem, nullptr) << err.Text();
      EXPECT_EQ(rem->Estimate, c.estimate);
    } else {
      EXPECT_NE(err.Text().find(c.error_part), std::string::npos) << err.Text();
    }
    base::MutexLock l(client->mu);
    // Holds for the error as well as for the estimates: the token stays as long as content does.
    EXPECT_TRUE(client->finalized.empty());
  }
}

TEST_F(DeleterTest, ObjectWaitingForItsOwnFinalizerGivesFifteenSeconds) {
  Terminating({"corvane"});
  {
    base::MutexLock l(client->mu);
    // The finalizer keeps this object through the collection delete. There are no pods, so the
    // estimate is 0 and the leftover is judged by its finalizers.
    client->items["configmaps"] = {Item("held", {"example.internal/hold"})};
  }
  Error err = Deleter()->Delete("team");
  const auto* rem = err.As<ResourcesRemainingError>();
  ASSERT_NE(rem, nullptr) << err.Text();
  EXPECT_EQ(rem->Estimate, 15);
  EXPECT_EQ(err.Text(), "some content remains in the namespace, estimate 15 seconds before it is removed");
}

TEST_F(DeleterTest, DiscoveryVerbsDecideWhatIsSent) {
  struct Case {
    std::string name;
    std::vector<std::string> verbs;
    std::vector<std::string> expected;  // calls on configmaps
    bool emptied;
  };
  // The first case lists twice, once for the names and once to check that nothing is left. In the
  // second the object stays but cannot be seen, so the pass still succeeds. In the third the verb
  // filter drops the resource before any call.
  for (const Case& c : std::vector<Case>{
           {"no collection delete: listed and deleted one by one",
            {"delete", "list", "get"},
            {"list configmaps", "delete configmaps/a Background", "list configmaps"},
            true},
           {"neither collection delete nor list: nothing sent", {"delete", "get"}, {}, false},
           {"not deletable: never touched", {"list", "deletecollection", "get"}, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeClient>();
    discovery = CoreLists({Res("configmaps", c.verbs)});
    Terminating({"corvane"});
    {
      base::MutexLock l(client->mu);
      client->items["configmaps"] = {Item("a")};
    }
    // The deleter is built here, after discovery was replaced, so its cache is filled from the
    // verbs of this case.
    ASSERT_FALSE(Deleter()->Delete("team"));
    std::vector<std::string> on_configmaps;
    for (const auto& call : client->Calls()) {
      if (call.find("configmaps") != std::string::npos) on_configmaps.push_back(call);
    }
    EXPECT_EQ(on_configmaps, c.expected);
    base::MutexLock l(client->mu);
    EXPECT_EQ(client->items["configmaps"].empty(), c.emptied);
  }
}

TEST_F(DeleterTest, RefusedCollectionDeleteIsLearnedAndOneResourcesErrorSparesTheOthers) {
  discovery = CoreLists({Res("configmaps", kAllVerbs), Res("secrets", kAllVerbs), Res("services", kAllVerbs)});
  Terminating({"corvane"});
  {
    base::MutexLock l(client->mu);
    client->collection_delete_refused = {"configmaps"};
    client->items["configmaps"] = {Item("a")};
    // The collection delete of secrets succeeds, and it is the listing afterwards that fails.
    client->list_errors["secrets"] = Error(base::Status(base::Code::kUnavailable, "store down"));
  }
  auto d = Deleter();
  // The leading space ties the match to the resource after the verb, so both the calls on a
  // collection and those on a single item are found.
  auto on = [&](const std::string& resource) {
    std::vector<std::string> out;
    for (const auto& call : client->Calls()) {
      if (call.find(" " + resource) != std::string::npos) out.push_back(call);
    }
    return out;
  };
  Error err = d->Delete("team");
  ASSERT_TRUE(err);
  // Only one resource failed, and the combined error then reads just like that single error.
  EXPECT_EQ(err.Text(), "store down");
  // Refused once, then emptied one by one; the failing list of secrets does
  // not keep services from being emptied too.
  EXPECT_EQ(on("configmaps"), (std::vector<std::string>{"deletecollection configmaps Background", "list configmaps",
                                                        "delete configmaps/a Background", "list configmaps"}));
  // One list is enough here, because the collection delete worked and only the final check needs
  // it.
  EXPECT_EQ(on("services"), (std::vector<std::string>{"deletecollection services Background", "list services"}));
  EXPECT_FALSE(d->op_cache().IsSupported(Operation::kDeleteCollection, kConfigMaps));
  EXPECT_TRUE(d->op_cache().IsSupported(Operation::kDeleteCollection, {"", "v1", "services"}));
  {
    base::MutexLock l(client->mu);
    // Clearing the calls leaves the second pass alone in the record. The deleter is the same one,
    // so what it learned is still in its cache.
    client->calls.clear();
    client->list_errors.clear();
    client->items["configmaps"] = {Item("b")};
  }
  // The refusal is remembered: no second collection delete.
  EXPECT_FALSE(d->Delete("team"));
  EXPECT_EQ(on("configmaps"),
            (std::vector<std::string>{"list configmaps", "delete configmaps/b Background", "list configmaps"}));
}

TEST_F(DeleterTest, ResourceWithoutAClientIsNotTouchedAndFailsThePass) {
  Terminating({"corvane"});
  {
    base::MutexLock l(client->mu);
    client->no_client = {"configmaps"};
    client->items["configmaps"] = {Item("c")};
    client->items["pods"] = {Item("p")};
  }
  Error err = Deleter()->Delete("team");
  EXPECT_NE(err.Text().find("no client for configmaps"), std::string::npos) << err.Text();
  auto calls = client->Calls();
  // The count is zero because the client lookup comes before the collection delete and the
  // listing, and a failure there ends the work on this resource.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
              return c.find("configmaps") != std::string::npos;
            }),
            0);
  // The other resource is still emptied, and nothing is finalized.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "deletecollection pods Background"), calls.end());
  base::MutexLock l(client->mu);
  EXPECT_TRUE(client->finalized.empty());
}

TEST_F(DeleterTest, ReCreatedNamespaceEndsThePassAndIsNotDeleted) {
  Terminating({});
  {
    base::MutexLock l(client->mu);
    client->status_conflicts = 1;
    client->uid_after_conflict = "uid-2";
  }
  // The first status write conflicts, the fresh read shows uid-2 in place of uid-1, and the pass
  // ends before a second write.
  Error err = Deleter(&base::clock::RealClock::Get())->Delete("team");
  EXPECT_EQ(err.Text(), "namespace uid has changed across retries");
  base::MutexLock l(client->mu);
  EXPECT_TRUE(client->ns_deletes.empty());
}

TEST_F(DeleterTest, ConflictsAreRetriedAFewTimesThenReturned) {
  Terminating({});
  {
    base::MutexLock l(client->mu);
    // Far more conflicts than there are tries, so the retries cannot succeed by outlasting them.
    client->status_conflicts = 1000;
  }
  Error err = Deleter(&base::clock::RealClock::Get())->Delete("team");
  EXPECT_TRUE(apierrors::IsConflict(err)) << err.Text();
  base::MutexLock l(client->mu);
  // Five tries use up five conflicts and leave 995. The looser bound allows a small change in the
  // number of tries.
  EXPECT_GT(client->status_conflicts, 990);  // bounded, not a spin
  EXPECT_TRUE(client->ns_deletes.empty());
}

TEST_F(DeleterTest, EmptyDiscoveryIsAnErrorToRetryNotTheEndOfTheProcess) {
  ResourceLists answer;
  // The answer is captured by reference, so the test can change what discovery returns after the
  // deleter was built.
  auto d = std::make_shared<NamespacedResourcesDeleter>(
      client, [&answer] { return std::pair<ResourceLists, Error>(answer, {}); }, "corvane", true, &clock);
  Terminating({"corvane"});
  Error err = d->Delete("team");
  EXPECT_NE(err.Text().find("Unable to get any supported resources from server"), std::string::npos) << err.Text();
  // The cache is filled before the namespace is read, so a failed discovery ends the pass without
  // a single call to the server.
  EXPECT_TRUE(client->Calls().empty());
  answer = CoreLists({Res("configmaps", {"delete", "get"})});  // no list: learned at the retry
  ASSERT_FALSE(d->Delete("team"));
  EXPECT_FALSE(d->op_cache().IsSupported(Operation::kList, kConfigMaps));
  // Pods were not part of the answer, and a resource the cache knows nothing about counts as
  // supported.
  EXPECT_TRUE(d->op_cache().IsSupported(Operation::kList, kPods));
}

// A group version that does not parse is skipped, quoted in its log line;
// the other lists still fill the cache.
TEST_F(DeleterTest, UnparsableGroupVersionIsSkippedAtConstruction) {
  metav1::APIResourceList bad;
  // Two slashes make this unparsable, and the quote character shows whether the log line escapes
  // it.
  bad.GroupVersion = "a/b/\"c";
  bad.APIResources = {Res("widgets", {"delete"})};
  discovery = CoreLists({Res("configmaps", {"delete", "get"})});
  discovery.push_back(bad);
  base::testing::LogCapture log;
  auto d = Deleter();
  EXPECT_FALSE(d->op_cache().IsSupported(Operation::kList, kConfigMaps));
  // The expected text has the quote inside the name escaped with a backslash, between the outer
  // quotes.
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
    return l.starts_with("Failed to parse GroupVersion \"a/b/\\\"c\", skipping: ");
  })) << ::testing::PrintToString(log.Lines());
}

TEST_F(DeleterTest, GoneOrLiveNamespaceNeedsNothing) {
  EXPECT_FALSE(Deleter()->Delete("team"));  // not found
  v1::Namespace live;
  live.ObjectMeta.Name = "team";
  {
    base::MutexLock l(client->mu);
    // Without a deletion timestamp the namespace counts as live, and the pass ends right after
    // reading it.
    client->ns = live;
  }
  EXPECT_FALSE(Deleter()->Delete("team"));
  // One read per pass and nothing more: no status write, no listing and no delete in either case.
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{"get ns", "get ns"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::namespace_::deletion
