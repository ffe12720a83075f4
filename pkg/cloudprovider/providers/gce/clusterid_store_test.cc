/*
 * Feeds a watched identity store from a scripted list and watch, and checks through a provider
 * object what reaches it. The scripted source gives one listing, then a single watch whose queue
 * the test fills and the store's own thread empties. The provider is built against a fake endpoint
 * and takes over the store. Since events are handled on another thread, the test polls for an
 * expected identity before it looks at log lines and counters.
 */
#include "pkg/cloudprovider/providers/gce/clusterid_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/watch/queue.h"
#include "machinery/watch/watch.h"
#include "pkg/api/v1/types.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/gce/fake/fake.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace watch = ::unicorv::machinery::watch;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

api::v1::ConfigMap Map(const std::string& ns, const std::string& name, IDData data) {
  api::v1::ConfigMap cm;
  cm.ObjectMeta.Namespace = ns;
  cm.ObjectMeta.Name = name;
  // The version is the same for every map, so two maps built from equal arguments are equal as
  // whole objects. The repeated p2 event in the test relies on this to pass for a resync.
  cm.ObjectMeta.ResourceVersion = "1";
  cm.Data = std::move(data);
  return cm;
}

class ScriptedWatch final : public watch::Interface {
 public:
  watch::Queue<watch::Event>& ResultChan() override { return q_; }
  void Stop() override { q_.Close(); }
  void Send(std::string_view type, api::v1::ConfigMap cm) {
    q_.Put(watch::Event{std::string(type), runtime::MakeObject(std::move(cm))});
  }

 private:
  watch::Queue<watch::Event> q_{16};
};

// One listing of the identity's map, then one watch the test feeds.
class ScriptedListWatch final : public cache::ListerWatcher {
 public:
  explicit ScriptedListWatch(IDData listed) : listed_(std::move(listed)) {}
  std::pair<runtime::ObjectPtr, cache::Error> List(const metav1::ListOptions&) override {
    api::v1::ConfigMapList list;
    list.ListMeta.ResourceVersion = "1";
    list.Items.push_back(Map("corv-system", "ingress-uid", listed_));
    return {runtime::MakeObject(std::move(list)), {}};
  }
  std::pair<cache::WatchPtr, cache::Error> Watch(const metav1::ListOptions&) override {
    // The exchange hands the queue out once; a later call gets an error instead of a second reader
    // on the same events.
    if (handed_.exchange(true)) return {nullptr, base::Unavailable("one watch only")};
    return {watch_, {}};
  }
  // Public and shared: the test sends events through it while the store holds the list-watch as
  // well.
  std::shared_ptr<ScriptedWatch> watch_ = std::make_shared<ScriptedWatch>();

 private:
  IDData listed_;
  std::atomic<bool> handed_{false};
};

// Waits (bounded) until the store's value is `want`.
bool Becomes(GCECloud& g, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto id = g.ClusterID();
    // A failed ClusterID call counts as "not yet" and is tried again until the 20 seconds are
    // over.
    if (id.ok() && *id == want) return true;
    std::this_thread::yield();
  }
  return false;
}

// Edits of the identity's map reach the provider through the watch; maps of
// other names or namespaces never do, and nothing is created or re-read
// from the server once the identity is known.
TEST(GceClusterID, EditsOfTheIdentityMapAreFollowed) {
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  auto lw = std::make_shared<ScriptedListWatch>(IDData{{"uid", "u1"}, {"provider-uid", "u1"}});
  // The callbacks capture these by reference. They are declared before the provider that ends up
  // owning the store, so they outlive it.
  std::atomic<int> reads{0}, creates{0};
  auto store = NewWatchedClusterIDStore(
      lw,
      [&]() -> base::Result<std::optional<IDData>> {
        ++reads;
        return std::optional<IDData>(IDData{{"uid", "u1"}, {"provider-uid", "u1"}});
      },
      [&](const IDData&) {
        ++creates;
        return base::OkStatus();
      });
  auto pki = fakecloud::Pki::New();
  ASSERT_TRUE(pki.ok());
  auto fake = fake::FakeGce::Start(**pki);
  ASSERT_TRUE(fake.ok());
  Config config;
  config.api_endpoint = config.metadata_url = config.container_api_endpoint = (*fake)->Url();
  config.ca_file = (*pki)->ca_file;
  auto made = GCECloud::New(&config);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto& g = *made;
  g->SetClusterIDStore(std::move(store));
  ASSERT_TRUE(Becomes(*g, "u1"));
  // Both keys hold u1, and a uid equal to the provider's own is reported as no federation.
  EXPECT_EQ(*g->FederationID(), std::nullopt);
  // How many reads came before the first listing depends on timing, so the count is noted here
  // instead of being expected to have a fixed value.
  const int read_before = reads;

  // All events pass through one queue in order, so once p2 is visible the two foreign maps ahead
  // of it have been handled.
  lw->watch_->Send(watch::kModified, Map("default", "ingress-uid", {{"uid", "x"}, {"provider-uid", "x"}}));
  lw->watch_->Send(watch::kAdded, Map("corv-system", "other", {{"uid", "y"}, {"provider-uid", "y"}}));
  lw->watch_->Send(watch::kModified, Map("corv-system", "ingress-uid", {{"uid", "u1"}, {"provider-uid", "p2"}}));
  ASSERT_TRUE(Becomes(*g, "p2"));
  // Now the keys differ: provider-uid p2 is the cluster's identity and uid u1 the federation's.
  EXPECT_EQ(*g->FederationID(), std::optional<std::string>("u1"));
  // The same map handed again (as a resync does) is not observed anew.
  lw->watch_->Send(watch::kModified, Map("corv-system", "ingress-uid", {{"uid", "u1"}, {"provider-uid", "p2"}}));
  // A map that loses a key keeps the value held before.
  lw->watch_->Send(watch::kModified, Map("corv-system", "ingress-uid", {{"provider-uid", "p3"}}));
  ASSERT_TRUE(Becomes(*g, "p3"));
  // Taken only after p3 is visible, when the p2 event and its repeat have gone through the
  // handlers. A repeat that was logged would make the p2 count 2.
  auto lines = log.Lines();
  auto seen = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(seen("Observed new configmap for clusteriD: ingress-uid, map[provider-uid:u1 uid:u1]; setting local values"),
            1);
  EXPECT_EQ(seen("Observed updated configmap for clusteriD ingress-uid, map[provider-uid:p2 uid:u1]; setting local "
                 "values"),
            1);
  // The p3 map had no uid, so u1 is still the value from the p2 map.
  EXPECT_EQ(*g->FederationID(), std::optional<std::string>("u1"));
  EXPECT_EQ(reads, read_before) << "known values are not read from the server again";
  EXPECT_EQ(creates, 0);
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::gce
