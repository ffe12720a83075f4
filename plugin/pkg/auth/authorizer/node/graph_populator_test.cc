/*
 * Runs real pod and volume informers over fake lists and watches, and checks that the graph behind
 * them follows a pod as it is listed, moved, given a claim and deleted. Events travel from the
 * watch through an informer thread to the handlers, so the test polls for the first visible effect
 * of an event. What the same event must also have changed is then checked once, without polling.
 */
#include "plugin/pkg/auth/authorizer/node/graph_populator.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/tools/cache/fake_listwatch.h"
#include "client/tools/cache/listwatch.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace runtime = ::unicorv::machinery::runtime;
namespace wait = ::unicorv::machinery::util::wait;
using cache::testing::FakeWatch;

// The namespace and name are fixed, so each pod made here is the same "ns/web" to the graph and a
// later one replaces the earlier.
v1::Pod PodUsing(std::string node, std::string secret) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.ResourceVersion = "2";
  p.Spec.NodeName = std::move(node);
  v1::Volume v;
  v.Name = "s";
  v.VolumeSource.Secret.emplace();
  v.VolumeSource.Secret->SecretName = std::move(secret);
  p.Spec.Volumes = {v};
  return p;
}

// An informer whose list is `list` and whose one watch is `w`.
std::shared_ptr<cache::SharedIndexInformer> Informer(runtime::ObjectPtr list, std::shared_ptr<FakeWatch> w,
                                                     const machinery::reflect::TypeInfo* type) {
  // Both functions ignore their options: a repeated list returns the same objects, and a repeated
  // watch returns the same FakeWatch.
  auto lw = std::make_shared<cache::ListWatch>(
      [list](const cache::metav1::ListOptions&) { return std::pair<runtime::ObjectPtr, cache::Error>(list, {}); },
      [w](const cache::metav1::ListOptions&) { return std::pair<cache::WatchPtr, cache::Error>(w, {}); });
  return std::make_shared<cache::SharedIndexInformer>(lw, type, base::clock::Duration(0), cache::Indexers{});
}

// Checks every 5 ms for up to 30 s. The condition reports no error of its own, so false means the
// time ran out.
bool Eventually(const std::function<bool()>& cond) {
  return wait::PollImmediate(std::chrono::milliseconds(5), std::chrono::seconds(30),
                             [&]() -> wait::ConditionResult { return {cond(), {}}; })
      .ok();
}

TEST(GraphPopulator, FollowsPodAndVolumeEvents) {
  v1::PodList pods;
  pods.ListMeta.ResourceVersion = "2";
  pods.Items = {PodUsing("n1", "s1")};
  v1::PersistentVolumeList pvs;
  pvs.ListMeta.ResourceVersion = "2";
  auto pod_watch = std::make_shared<FakeWatch>();
  auto pv_watch = std::make_shared<FakeWatch>();
  auto pod_informer = Informer(runtime::MakeObject(pods), pod_watch, machinery::reflect::TypeOf<v1::Pod>());
  auto pv_informer = Informer(runtime::MakeObject(pvs), pv_watch, machinery::reflect::TypeOf<v1::PersistentVolume>());
  auto graph = std::make_shared<Graph>();
  // Handlers are added before the informers run, so the listed pod reaches them as an ordinary
  // add.
  AddGraphEventHandlers(graph, *pod_informer, *pv_informer);
  // The threads are declared after the informers they use by reference, so they are joined before
  // those are destroyed.
  std::jthread t1([&](std::stop_token s) { (void)pod_informer->Run(s); });
  std::jthread t2([&](std::stop_token s) { (void)pv_informer->Run(s); });

  EXPECT_TRUE(Eventually([&] { return graph->HasPath("n1", VertexType::kSecret, "ns", "s1"); }));
  // Rescheduled to another node with another secret.
  v1::Pod moved = PodUsing("n2", "s2");
  moved.ObjectMeta.ResourceVersion = "3";
  pod_watch->Send(machinery::watch::kModified, runtime::MakeObject(moved));
  EXPECT_TRUE(Eventually([&] { return graph->HasPath("n2", VertexType::kSecret, "ns", "s2"); }));
  // No polling here: the update that made n2 reach s2 replaced the whole pod, so the paths from n1
  // must be gone already.
  EXPECT_FALSE(graph->HasPath("n1", VertexType::kSecret, "ns", "s1"));
  EXPECT_FALSE(graph->HasPath("n1", VertexType::kPod, "ns", "web"));

  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = "vol";
  pv.ObjectMeta.ResourceVersion = "4";
  pv.Spec.ClaimRef.emplace();
  pv.Spec.ClaimRef->Namespace = "ns";
  pv.Spec.ClaimRef->Name = "data";
  // Volume and pod events come through different threads and may land in either order. The path
  // from n2 to vol exists only once both have, so one poll covers them.
  pv_watch->Send(machinery::watch::kAdded, runtime::MakeObject(pv));
  v1::Pod with_claim = moved;
  with_claim.ObjectMeta.ResourceVersion = "5";
  v1::Volume c;
  c.Name = "c";
  c.VolumeSource.PersistentVolumeClaim.emplace();
  c.VolumeSource.PersistentVolumeClaim->ClaimName = "data";
  with_claim.Spec.Volumes.push_back(c);
  pod_watch->Send(machinery::watch::kModified, runtime::MakeObject(with_claim));
  EXPECT_TRUE(Eventually([&] { return graph->HasPath("n2", VertexType::kPersistentVolume, "", "vol"); }));

  pod_watch->Send(machinery::watch::kDeleted, runtime::MakeObject(with_claim));
  EXPECT_TRUE(Eventually([&] { return !graph->HasPath("n2", VertexType::kSecret, "ns", "s2"); }));
  // No delete was sent for the volume itself; it is out of reach because no pod on n2 uses its
  // claim any more.
  EXPECT_FALSE(graph->HasPath("n2", VertexType::kPersistentVolume, "", "vol"));
  t1.request_stop();
  t2.request_stop();
  pod_watch->Stop();
  pv_watch->Stop();
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::node
