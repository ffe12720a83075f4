/*
 * Drives the authorizer with the bootstrap node rules over a graph filled by hand, without
 * informers. The tests change the graph through AddPod, AddPV and DeletePod and then ask Allowed,
 * which builds a request and returns the yes or no. They cover single objects, lists and watches
 * with field selectors, changes to a pod, and users that are not nodes.
 */
#include "plugin/pkg/auth/authorizer/node/node_authorizer.h"

#include <gtest/gtest.h>

#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {
namespace {

namespace user = ::unicorv::server::authentication::user;

// A pod with one volume of each kind the graph follows, so a single AddPod gives its node a path
// to a secret, a config map and a claim. An empty node stands for a pod not yet scheduled.
v1::Pod Pod(std::string ns, std::string name, std::string node, std::string secret, std::string cm,
            std::string claim) {
  v1::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.Spec.NodeName = std::move(node);
  v1::Volume s;
  s.Name = "s";
  s.VolumeSource.Secret.emplace();
  s.VolumeSource.Secret->SecretName = std::move(secret);
  v1::Volume c;
  c.Name = "c";
  c.VolumeSource.ConfigMap.emplace();
  c.VolumeSource.ConfigMap->LocalObjectReference.Name = std::move(cm);
  v1::Volume pvc;
  pvc.Name = "p";
  pvc.VolumeSource.PersistentVolumeClaim.emplace();
  pvc.VolumeSource.PersistentVolumeClaim->ClaimName = std::move(claim);
  p.Spec.Volumes = {s, c, pvc};
  return p;
}

// The graph is declared before the authorizer because members are initialized in that order and
// the authorizer takes a copy of the pointer. Both then use the same graph, so a change made in a
// test shows in the next request.
struct NodeFixture : ::testing::Test {
  std::shared_ptr<Graph> graph = std::make_shared<Graph>();
  NodeAuthorizer authorizer{graph, NewDefaultNodeIdentifier(), rbac::bootstrappolicy::NodeRules()};
  user::InfoPtr node1 = user::MakeInfo("system:node:n1", "", std::vector<std::string>{"system:nodes"});

  // The API group is left unset, which makes these core group requests, the ones with special
  // handling. Only the allowed flag is returned, so a refusal with a reason and a plain "no
  // opinion" look the same here.
  bool Allowed(user::InfoPtr u, std::string verb, std::string resource, std::string ns, std::string name,
               std::string sub = "", std::string fields = "") {
    authz::AttributesRecord a;
    a.User = std::move(u);
    a.Verb = std::move(verb);
    a.Resource = std::move(resource);
    a.Namespace = std::move(ns);
    a.Name = std::move(name);
    a.Subresource = std::move(sub);
    a.ResourceRequest = true;
    a.FieldSelector = std::move(fields);
    return authorizer.Authorize({}, a).allowed;
  }
};

TEST_F(NodeFixture, ReachesOnlyWhatItsPodsUse) {
  // Two pods on two nodes: whatever belongs to "db" must stay out of reach for n1.
  graph->AddPod(Pod("ns", "web", "n1", "web-secret", "web-config", "web-data"));
  graph->AddPod(Pod("ns", "db", "n2", "db-secret", "db-config", "db-data"));
  // The volume names the claim that "web" uses, which completes the path from n1 through web and
  // ns/web-data to vol1. No pod mentions the volume directly.
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = "vol1";
  pv.Spec.ClaimRef.emplace();
  pv.Spec.ClaimRef->Namespace = "ns";
  pv.Spec.ClaimRef->Name = "web-data";
  graph->AddPV(pv);

  // The cases come in pairs where possible, one on the node's own side and one on the other's. The
  // secret in "other" shows that the namespace is part of the match, and the update of web-secret
  // that a path grants only get. The services cases depend on the node rules alone.
  struct Case {
    const char* verb;
    const char* resource;
    const char* ns;
    const char* name;
    const char* sub;
    bool want;
  } cases[] = {
      {"get", "secrets", "ns", "web-secret", "", true},
      {"get", "secrets", "ns", "db-secret", "", false},
      {"get", "secrets", "other", "web-secret", "", false},
      {"list", "secrets", "ns", "", "", false},
      {"update", "secrets", "ns", "web-secret", "", false},
      {"get", "configmaps", "ns", "web-config", "", true},
      {"get", "configmaps", "ns", "db-config", "", false},
      {"get", "persistentvolumeclaims", "ns", "web-data", "", true},
      {"get", "persistentvolumeclaims", "ns", "db-data", "", false},
      {"get", "persistentvolumes", "", "vol1", "", true},
      {"get", "pods", "ns", "web", "", true},
      {"get", "pods", "ns", "db", "", false},
      {"update", "pods", "ns", "web", "status", true},
      {"update", "pods", "ns", "db", "status", false},
      {"get", "nodes", "", "n1", "", true},
      {"get", "nodes", "", "n2", "", false},
      {"patch", "nodes", "", "n1", "status", true},
      {"patch", "nodes", "", "n2", "status", false},
      {"get", "services", "ns", "x", "", true},
      {"delete", "services", "ns", "x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(node1, c.verb, c.resource, c.ns, c.name, c.sub), c.want)
        << c.verb << " " << c.resource << " " << c.ns << "/" << c.name << " " << c.sub;
  }
}

// Collections of pods and nodes only narrowed to the node itself.
TEST_F(NodeFixture, ListsAndWatchesOnlyNarrowedToItself) {
  // All these requests have an empty name, which is what makes them collection reads. The field
  // must fit the resource: spec.nodeName=n1 opens pods but not nodes, and metadata.name=n1 the
  // reverse. A second term beside the right one does no harm.
  struct Case {
    const char* verb;
    const char* resource;
    const char* ns;
    const char* fields;
    bool want;
  } cases[] = {
      {"list", "pods", "", "", false},
      {"watch", "pods", "", "", false},
      {"list", "pods", "", "spec.nodeName=n1", true},
      {"watch", "pods", "", "spec.nodeName=n1", true},
      {"watch", "pods", "ns", "spec.nodeName=n1", true},
      {"list", "pods", "", "spec.nodeName=n2", false},
      {"list", "pods", "", "spec.nodeName!=n1", false},
      {"list", "pods", "", "spec.nodeName=n1,metadata.namespace=ns", true},
      {"list", "pods", "", "metadata.name=n1", false},
      {"list", "pods", "", "spec.nodeName=n1=", false},  // not a selector
      {"list", "nodes", "", "", false},
      {"watch", "nodes", "", "", false},
      {"list", "nodes", "", "metadata.name=n1", true},
      {"watch", "nodes", "", "metadata.name=n1", true},
      {"watch", "nodes", "", "metadata.name=n2", false},
      {"list", "nodes", "", "spec.nodeName=n1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(node1, c.verb, c.resource, c.ns, "", "", c.fields), c.want)
        << c.verb << " " << c.resource << " " << c.ns << " ?fieldSelector=" << c.fields;
  }
}

// The same pod, ns/web, goes through its life: waiting, bound, changed, deleted. Access must
// follow at each step, in both directions.
TEST_F(NodeFixture, FollowsPodEvents) {
  graph->AddPod(Pod("ns", "web", "", "s1", "c1", "d1"));  // not yet scheduled
  EXPECT_FALSE(Allowed(node1, "get", "secrets", "ns", "s1"));
  graph->AddPod(Pod("ns", "web", "n1", "s1", "c1", "d1"));  // bound
  EXPECT_TRUE(Allowed(node1, "get", "secrets", "ns", "s1"));
  // Replacing the pod has to drop the old references as well as add the new ones; otherwise s1
  // would stay readable.
  graph->AddPod(Pod("ns", "web", "n1", "s2", "c1", "d1"));  // now uses another secret
  EXPECT_FALSE(Allowed(node1, "get", "secrets", "ns", "s1"));
  EXPECT_TRUE(Allowed(node1, "get", "secrets", "ns", "s2"));
  graph->DeletePod("ns", "web");
  EXPECT_FALSE(Allowed(node1, "get", "secrets", "ns", "s2"));
  // The pod itself is out of reach too, since reading it needs its binding in the graph.
  EXPECT_FALSE(Allowed(node1, "get", "pods", "ns", "web"));
}

// The graph does hold a path from n1 to s1, so the refusals for s1 below come from the user and
// not from a lack of access.
TEST_F(NodeFixture, OnlyNodeUsersAreDecidedHere) {
  graph->AddPod(Pod("ns", "web", "n1", "s1", "c1", "d1"));
  // Not a node: no opinion, whatever the graph says.
  EXPECT_FALSE(Allowed(user::MakeInfo("system:node:n1", "", std::vector<std::string>{}), "get", "secrets", "ns", "s1"));
  // The group without the name prefix is not enough.
  EXPECT_FALSE(Allowed(user::MakeInfo("alice", "", std::vector<std::string>{"system:nodes"}), "get", "secrets", "ns", "s1"));
  EXPECT_FALSE(Allowed(nullptr, "get", "secrets", "ns", "s1"));
  // Prefix and group are both right but no node name follows, so this user counts as a node and is
  // refused as unknown.
  EXPECT_FALSE(Allowed(user::MakeInfo("system:node:", "", std::vector<std::string>{"system:nodes"}), "get", "nodes", "", ""));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::node
