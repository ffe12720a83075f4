/*
 * Puts writes by node n1 through the plugin and checks which are admitted. The fixture backs the
 * pod getter with a map that tests change between calls, so one plugin sees different stored pods.
 * Admitted builds the request, runs Admit and also checks that a refusal is a Forbidden error.
 * Pods are tried by operation, subresource and binding, and nodes by name.
 */
#include "plugin/pkg/admission/noderestriction/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/annotations.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::noderestriction {
namespace {

namespace user = ::unicorv::server::authentication::user;
namespace runtime = ::unicorv::machinery::runtime;
namespace apierrors = ::unicorv::machinery::api::errors;
using admission::Operation;

// Namespace and name are fixed because they have to match the "ns/p" key in the fixture's map and
// the default name in Admitted.
api::Pod PodOn(std::string node, bool mirror = true) {
  api::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = "p";
  p.Spec.NodeName = std::move(node);
  // The value is arbitrary, as the plugin looks only for the key.
  if (mirror) p.ObjectMeta.Annotations[std::string(api::validation::kMirrorPodAnnotationKey)] = "x";
  return p;
}

struct Fixture : ::testing::Test {
  std::map<std::string, api::Pod> stored;
  // The getter holds the fixture pointer and reads the map on each call, so changes to the map
  // take effect at once.
  Plugin plugin{auth::authorizer::node::NewDefaultNodeIdentifier(),
                [this](const std::string& ns, const std::string& name) -> base::Result<api::Pod> {
                  auto it = stored.find(ns + "/" + name);
                  // The code must be NotFound: that is what lets the delete of a missing pod
                  // through.
                  if (it == stored.end()) return base::NotFound("no pod");
                  return it->second;
                }};
  // The default identifier is to read n1 out of this user name and group.
  user::InfoPtr node1 = user::MakeInfo("system:node:n1", "", std::vector<std::string>{"system:nodes"});

  // Returns true when the write passes. Kind and namespace follow from the resource: pods live in
  // "ns", and anything else is treated as a node without a namespace.
  bool Admitted(user::InfoPtr u, std::string resource, std::string sub, Operation op, runtime::ObjectPtr obj,
                runtime::ObjectPtr old = nullptr, std::string name = "p") {
    admission::AttributesRecord a({"", "v1", resource == "pods" ? "Pod" : "Node"}, resource == "pods" ? "ns" : "",
                                  name, {"", "v1", resource}, sub, op, obj, old, u);
    admission::Error err = plugin.Admit({}, a);
    if (err) {
      EXPECT_TRUE(apierrors::IsForbidden(err)) << err.Text();
    }
    return !err;
  }
};

TEST_F(Fixture, PodsTable) {
  api::Pod with_secret = PodOn("n1");
  api::Volume v;
  // An empty secret source is enough, since being set is what counts.
  v.VolumeSource.Secret.emplace();
  with_secret.Spec.Volumes = {v};
  api::Pod with_sa = PodOn("n1");
  with_sa.Spec.ServiceAccountName = "default";
  EXPECT_TRUE(Admitted(node1, "pods", "", Operation::kCreate, runtime::MakeObject(PodOn("n1"))));
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kCreate, runtime::MakeObject(PodOn("n1", false))));
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kCreate, runtime::MakeObject(PodOn("n2"))));
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kCreate, runtime::MakeObject(with_secret)));
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kCreate, runtime::MakeObject(with_sa)));
  EXPECT_TRUE(Admitted(node1, "pods", "status", Operation::kUpdate, runtime::MakeObject(PodOn("n1")),
                       runtime::MakeObject(PodOn("n1"))));
  // The new object claims n1 but the old one is bound to n2, and the old one decides.
  EXPECT_FALSE(Admitted(node1, "pods", "status", Operation::kUpdate, runtime::MakeObject(PodOn("n1")),
                        runtime::MakeObject(PodOn("n2"))));
  // Same node on both sides, yet refused: without the "status" subresource an update is not among
  // the permitted forms.
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kUpdate, runtime::MakeObject(PodOn("n1")),
                        runtime::MakeObject(PodOn("n1"))));
  // Deletes carry no object: the stored pod decides.
  stored["ns/p"] = PodOn("n2");
  EXPECT_FALSE(Admitted(node1, "pods", "", Operation::kDelete, nullptr));
  stored["ns/p"] = PodOn("n1");
  EXPECT_TRUE(Admitted(node1, "pods", "", Operation::kDelete, nullptr));
  stored.clear();
  // The getter now answers NotFound, which a delete survives.
  EXPECT_TRUE(Admitted(node1, "pods", "", Operation::kDelete, nullptr));
  // The same missing pod refuses an eviction, as the exception is for deletes only.
  EXPECT_FALSE(Admitted(node1, "pods", "eviction", Operation::kCreate, nullptr));
  // Other users are not this plugin's business.
  EXPECT_TRUE(Admitted(user::MakeInfo("alice", "", std::vector<std::string>{}), "pods", "", Operation::kCreate,
                       runtime::MakeObject(PodOn("n2", false))));
}

TEST_F(Fixture, OwnNodeOnly) {
  api::Node n;
  n.ObjectMeta.Name = "n1";
  // The request name is empty, so the plugin has to take "n1" from the posted object.
  EXPECT_TRUE(Admitted(node1, "nodes", "", Operation::kCreate, runtime::MakeObject(n), nullptr, ""));
  n.ObjectMeta.Name = "n2";
  EXPECT_FALSE(Admitted(node1, "nodes", "", Operation::kCreate, runtime::MakeObject(n), nullptr, ""));
  // No object is given here, so the request name is compared; the "status" subresource is held to
  // the same rule.
  EXPECT_TRUE(Admitted(node1, "nodes", "status", Operation::kUpdate, nullptr, nullptr, "n1"));
  EXPECT_FALSE(Admitted(node1, "nodes", "status", Operation::kUpdate, nullptr, nullptr, "n2"));
  EXPECT_FALSE(Admitted(node1, "nodes", "", Operation::kDelete, nullptr, nullptr, "n2"));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::noderestriction
