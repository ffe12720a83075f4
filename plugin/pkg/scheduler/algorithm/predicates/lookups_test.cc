/*
 * Checks the lookups that serve nodes, claims and volumes from listers, without a running
 * informer. Each lookup reads an indexer, filled by hand through Ref or left empty, and is asked
 * for a name that is there, one that is not, or both.
 */
#include <gtest/gtest.h>

#include "client/tools/cache/store.h"
#include "machinery/runtime/object.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"
#include "plugin/pkg/scheduler/algorithm/predicates/volumes.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {
namespace {

namespace cache = client::tools::cache;
namespace listers = client::listers::core::v1;

template <typename T>
cache::ObjectRef Ref(const T& o) {
  // The store holds generic runtime objects, so a typed one is wrapped first.
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

std::shared_ptr<cache::Indexer> Indexer() {
  // The key function yields "ns/data" for a namespaced object and plain "n1" for one without a
  // namespace, which is why the same helper serves nodes and claims.
  return cache::NewIndexer(cache::MetaNamespaceKeyFunc, {{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
}

// The lookups over the informers' listers, filled by hand.
TEST(CachedLookupsTest, FoundAndNotFound) {
  auto nodes = Indexer();
  v1::Node node;
  node.ObjectMeta.Name = "n1";
  ASSERT_TRUE(nodes->Add(Ref(node)).ok());
  CachedNodeInfo node_info(listers::NodeLister(nodes, {"", "nodes"}));
  auto found = node_info.GetNodeInfo("n1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->ObjectMeta.Name, "n1");
  auto missing = node_info.GetNodeInfo("n2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "node 'n2' not found");
  EXPECT_EQ(missing.status().code(), base::Code::kNotFound) << "callers pass over nodes that are gone";

  auto claims = Indexer();
  v1::PersistentVolumeClaim pvc;
  pvc.ObjectMeta.Name = "data";
  pvc.ObjectMeta.Namespace = "ns";
  pvc.Spec.VolumeName = "pv1";
  ASSERT_TRUE(claims->Add(Ref(pvc)).ok());
  CachedPersistentVolumeClaimInfo claim_info(listers::PersistentVolumeClaimLister(claims, {"", "persistentvolumeclaims"}));
  auto claim = claim_info.GetPersistentVolumeClaimInfo("ns", "data");
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ((*claim)->Spec.VolumeName, "pv1");
  EXPECT_FALSE(claim_info.GetPersistentVolumeClaimInfo("other", "data").ok()) << "claims are per namespace";

  // An empty indexer: the lookup must return an error, although the claim above names pv1.
  CachedPersistentVolumeInfo volume_info(listers::PersistentVolumeLister(Indexer(), {"", "persistentvolumes"}));
  EXPECT_FALSE(volume_info.GetPersistentVolumeInfo("pv1").ok());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
