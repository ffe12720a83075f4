/*
 * Drives the populator against in-memory pods, claims, volumes and a runtime listing, with a fake
 * clock that moves only when a test steps it. Most tests call Pass directly and then compare the
 * desired state and the count of runtime listings or claim reads. The last two run the real loop
 * on a thread to check when HasAddedPods turns true. The fixture's callbacks read its members at
 * call time, so a test changes the world between passes just by assigning to them.
 */
#include "pkg/corvlet/volumemanager/populator/populator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumemanager::populator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using NoHost = volume::testing::BareHost;

// The UID doubles as the pod's unique name in the desired state. The object is shared, so a status
// changed later by the test is seen by the next pass.
std::shared_ptr<v1::Pod> Pod(const std::string& uid, std::vector<v1::Volume> volumes) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  p->ObjectMeta.Name = "pod-" + uid;
  p->ObjectMeta.Namespace = "ns";
  p->Spec.Volumes = std::move(volumes);
  return p;
}
// No claim is set, so the spec is made straight from the volume and no claim is read.
v1::Volume Vol(const std::string& name) {
  v1::Volume v;
  v.Name = name;
  return v;
}
v1::Volume Claim(const std::string& name, const std::string& claim) {
  v1::Volume v;
  v.Name = name;
  v.VolumeSource.PersistentVolumeClaim = v1::PersistentVolumeClaimVolumeSource{.ClaimName = claim};
  return v;
}

class PopulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in has to be registered before any pass, since adding a volume to the desired state
    // looks up its plug-in.
    ASSERT_TRUE(plugins_.InitPlugins({plain_}, &host_).ok());
    Make();
  }
  // Builds a fresh populator, with no processed pods and no open retry window, over the same
  // desired state. A changed keep_ takes effect only through another call, because the setting is
  // copied into the dependencies.
  void Make() {
    Deps d;
    d.get_pods = [this] { return pods_; };
    d.get_pod_by_uid = [this](const std::string& uid) -> std::shared_ptr<v1::Pod> {
      for (auto& p : pods_) {
        if (p->ObjectMeta.UID == uid) return p;
      }
      return nullptr;
    };
    // Counts the call before it can fail, so failed listings show up in listings_ too.
    d.running_pods = [this]() -> base::Result<std::vector<RunningPod>> {
      listings_++;
      if (runtime_down_) return base::Unavailable("engine down");
      return running_;
    };
    d.get_claim = [this](const std::string& ns, const std::string& name) -> base::Result<v1::PersistentVolumeClaim> {
      claim_reads_++;
      auto it = claims_.find(ns + "/" + name);
      if (it == claims_.end()) return base::NotFound("claim not found");
      return it->second;
    };
    d.get_volume = [this](const std::string& name) -> base::Result<v1::PersistentVolume> {
      auto it = volumes_.find(name);
      if (it == volumes_.end()) return base::NotFound("volume not found");
      return it->second;
    };
    d.clock = &clock_;
    d.keep_terminated_pod_volumes = keep_;
    p_ = std::make_unique<DesiredStateOfWorldPopulator>(std::move(d), &dsw_);
  }
  // Gives each entry as "uid:volume:gid"; a trailing colon, as in "u1:plocal:", means there is no
  // group id.
  std::vector<std::string> Desired() const {
    std::vector<std::string> out;
    for (const auto& v : dsw_.GetVolumesToMount()) out.push_back(v.PodName + ":" + v.OuterVolumeSpecName + ":" + v.VolumeGidValue);
    return out;
  }
  // Makes a bound claim and its volume. Equal claim_uid and ref_uid give a valid binding;
  // different ones give a volume that belongs to another claim.
  void BindClaim(const std::string& claim, const std::string& pv, const std::string& claim_uid,
                 const std::string& ref_uid, std::optional<std::string> gid) {
    v1::PersistentVolumeClaim c;
    c.ObjectMeta.UID = claim_uid;
    c.Status.Phase = "Bound";
    c.Spec.VolumeName = pv;
    claims_["ns/" + claim] = c;
    v1::PersistentVolume v;
    v.ObjectMeta.Name = pv;
    v.Spec.ClaimRef = v1::ObjectReference{.UID = ref_uid};
    if (gid) v.ObjectMeta.Annotations[kVolumeGidAnnotationKey] = *gid;
    volumes_[pv] = v;
  }

  NoHost host_;
  volume::VolumePluginMgr plugins_;
  std::shared_ptr<volume::testing::FakeVolumePlugin> plain_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/plain", "p");
  // Keeps a pointer to plugins_, and p_ keeps one to this table, so the order of declaration makes
  // the users go away before what they use.
  cache::DesiredStateOfWorld dsw_{&plugins_};
  base::clock::FakeClock clock_;
  std::vector<std::shared_ptr<v1::Pod>> pods_;
  std::vector<RunningPod> running_;
  bool runtime_down_ = false, keep_ = false;
  int listings_ = 0, claim_reads_ = 0;
  std::map<std::string, v1::PersistentVolumeClaim> claims_;
  std::map<std::string, v1::PersistentVolume> volumes_;
  std::unique_ptr<DesiredStateOfWorldPopulator> p_;
};

TEST_F(PopulatorTest, ClaimsResolveToBoundVolumes) {
  BindClaim("good", "pv-good", "c1", "c1", "1000");
  BindClaim("rebound", "pv-rebound", "c2", "someone-else", std::nullopt);
  BindClaim("nogid", "pv-nogid", "c3", "c3", std::nullopt);
  claims_["ns/pending"] = v1::PersistentVolumeClaim{};
  // Three of the five get through: "rebound" fails because its volume refers to "someone-else" and
  // not c2, and "pending" fails because its phase is empty.
  pods_ = {Pod("u1", {Claim("pgood", "good"), Claim("prebound", "rebound"), Claim("pnogid", "nogid"),
                      Claim("ppending", "pending"), Vol("plocal")})};
  p_->Pass();
  EXPECT_THAT(Desired(), UnorderedElementsAre("u1:pgood:1000", "u1:pnogid:", "u1:plocal:"));
  // Processed: the pending claim is not read again until the pod is reprocessed.
  int reads = claim_reads_;
  p_->Pass();
  EXPECT_EQ(claim_reads_, reads);
  p_->ReprocessPod("u1");
  p_->Pass();
  // Reprocessing reads all four claims again, also those already resolved; the local volume adds
  // no read.
  EXPECT_EQ(claim_reads_, reads + 4);
}

TEST_F(PopulatorTest, RemovesOnlyPodsWithoutRunningContainers) {
  pods_ = {Pod("u1", {Vol("pa")}), Pod("u2", {Vol("pb")})};
  p_->Pass();
  // Both pods are still known to the manager and active, so the scan never gets as far as the
  // runtime.
  EXPECT_EQ(listings_, 0) << "no entry needed the runtime";
  pods_.erase(pods_.begin());  // u1 leaves the pod manager, still running
  running_ = {{"u1", 1}};
  p_->Pass();
  EXPECT_THAT(Desired(), UnorderedElementsAre("u1:pa:", "u2:pb:"));
  EXPECT_EQ(listings_, 1);
  // Within 2 s of the listing the removal scan is skipped.
  running_ = {{"u1", 0}};  // only a sandbox left
  p_->Pass();
  EXPECT_EQ(listings_, 1);
  // 2100 ms is past the 2000 ms window, so the runtime is listed again and now shows no containers
  // for u1.
  clock_.Step(2100ms);
  p_->Pass();
  EXPECT_THAT(Desired(), ElementsAre("u2:pb:"));
}

// A skipped removal scan names when the next may run, as a time, and the
// window, as a duration.
TEST_F(PopulatorTest, TheSkippedScanIsLoggedWithItsTimeAndWindow) {
  base::InitLogging();
  const int was = base::Verbosity();
  // The skip message is logged at level 5. The old level is put back before the checks, so that
  // other tests are not affected.
  base::SetVerbosity(5);
  pods_ = {Pod("u1", {Vol("pa")})};
  p_->Pass();
  pods_.clear();
  p_->Pass();  // lists the runtime
  ::testing::internal::CaptureStderr();
  // The clock hasn't moved since the listing, so this pass falls inside the window and logs the
  // skip.
  p_->Pass();
  std::string log = ::testing::internal::GetCapturedStderr();
  base::SetVerbosity(was);
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "Not permitted until [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [-+][0-9]{4} [A-Za-z]+ "
                       "\\(getPodStatusRetryDuration 2s\\)\\."))
      << log;
}

TEST_F(PopulatorTest, FailedListingWaitsOutTheWindow) {
  // Three volumes give three entries for one pod: the first meets the failing runtime and the
  // other two must not ask again.
  pods_ = {Pod("u1", {Vol("pa"), Vol("pb"), Vol("pc")})};
  p_->Pass();
  pods_.clear();
  runtime_down_ = true;
  p_->Pass();
  EXPECT_EQ(listings_, 1) << "one failed listing per scan, not one per entry";
  p_->Pass();
  EXPECT_EQ(listings_, 1) << "the next try waits for the retry window";
  runtime_down_ = false;
  clock_.Step(2100ms);
  p_->Pass();
  // One more listing serves all three entries. It is empty, so all of them go.
  EXPECT_EQ(listings_, 2);
  EXPECT_THAT(Desired(), IsEmpty());
}

TEST_F(PopulatorTest, TerminatedPods) {
  for (bool keep : {false, true}) {
    keep_ = keep;
    Make();
    auto pod = Pod("u1", {Vol("pa")});
    pods_ = {pod};
    p_->Pass();
    // There is no status callback in the fixture, so the populator falls back to this field.
    pod->Status.Phase = "Succeeded";
    clock_.Step(3s);
    p_->Pass();
    EXPECT_EQ(Desired().size(), keep ? 1u : 0u) << "keep " << keep;
    // The desired state outlives Make, so the entry is cleared by hand before the next round;
    // after a round that removed it, this does nothing.
    dsw_.DeletePodFromVolume("u1", "fake.internal/plain/u1-pa");
  }
}

TEST_F(PopulatorTest, HasAddedPodsAfterAFullPass) {
  std::atomic<int> ready_calls{0};
  std::stop_source stop;
  std::thread t([&] {
    // Samples 1 and 2 say not ready. The third says ready, so the pass after it ends the first
    // phase and sets the flag.
    p_->Run([&] { return ++ready_calls >= 3; }, stop.get_token());
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!p_->HasAddedPods()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the populator never reported its first full pass";
    EXPECT_LT(ready_calls.load(), 4);
    std::this_thread::sleep_for(10ms);
  }
  // The count stays at 3 because the second phase no longer asks the sources.
  EXPECT_EQ(ready_calls.load(), 3);
  stop.request_stop();
  t.join();
}

// Stopped while the sources are still not ready: the reconciler is never
// told the desired state is whole, so it rebuilds nothing from disk.
TEST_F(PopulatorTest, AStopBeforeTheSourcesAreReadyAddsNoPods) {
  std::stop_source stop;
  std::atomic<int> ready_calls{0};
  std::thread t([&] { p_->Run([&] { ++ready_calls; return false; }, stop.get_token()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Two samples prove that at least one whole pass has run without the flag being set.
  while (ready_calls.load() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the populator never sampled its sources";
    std::this_thread::sleep_for(10ms);
  }
  stop.request_stop();
  // Joining first makes the check final: no thread is left that could still set the flag.
  t.join();
  EXPECT_FALSE(p_->HasAddedPods());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumemanager::populator
