// The image manager's pull policies, back-off and throttle, and the image
// collector's thresholds and deletion order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/time.h"

#include "pkg/api/install/install.h"
#include "pkg/corvlet/images/image_gc_manager.h"
#include "pkg/corvlet/images/image_manager.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::images {
namespace {

using namespace std::chrono_literals;
namespace record = ::unicorv::client::tools::record;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct Event {
  std::string type, reason, message;
};
// Keeps events in the order they were recorded, so tests can compare whole sequences. It has no
// lock, so it suits only tests that record from one thread.
class RecordingRecorder : public record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    events.push_back({type, reason, message});
  }
  void PastEvent(const machinery::runtime::Object&, base::clock::Time, const std::string&, const std::string&,
                 const std::string&) override {}
  std::vector<images::Event> events;
};

// An image service driven by its public fields. `present` answers look-ups and is filled by pulls,
// while `images` feeds the collector's listing and shrinks on removal; the two are not linked.
// `calls` logs look-ups and pulls together, so a test can check their order.
class FakeImages : public container::ImageService {
 public:
  base::Result<std::string> PullImage(const container::ImageSpec& image, const std::vector<v1::Secret>&) override {
    // Logged before the error check, so failed pulls are counted too. `present` is written only
    // after that check, so an image whose pull failed stays absent for the next look-up.
    calls.push_back("pull " + image.Image);
    if (!pull_error.ok()) return pull_error;
    present[image.Image] = "sha256:" + image.Image;
    return present[image.Image];
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec& image) override {
    calls.push_back("ref " + image.Image);
    if (!ref_error.ok()) return ref_error;
    auto it = present.find(image.Image);
    // An absent image is an empty reference with no error; an error means the look-up itself
    // failed.
    return it == present.end() ? std::string() : it->second;
  }
  base::Result<std::vector<container::Image>> ListImages() override { return images; }
  base::Status RemoveImage(const container::ImageSpec& image) override {
    // Noted before the outcome is known, so `removed` holds attempts, failed ones included, in the
    // order they were made. A failed removal leaves the image listed, and it can be tried again.
    removed.push_back(image.Image);
    if (image.Image == fail_remove) return base::UnknownError("busy " + image.Image);
    // The name to remove is compared with the ID, so callers have to pass the ID as the image
    // name.
    std::erase_if(images, [&](const container::Image& i) { return i.ID == image.Image; });
    return base::OkStatus();
  }
  base::Result<container::ImageStats> ImageStats() override { return container::ImageStats{}; }

  std::map<std::string, std::string> present;
  std::vector<std::string> calls;
  base::Status pull_error;
  base::Status ref_error;
  std::vector<container::Image> images;
  std::vector<std::string> removed;
  std::string fail_remove;
};

// Builds a one-container pod. The uid matters because back-off is kept per pod, and the self link
// because no event reference can be made without it. The policy is taken as given, even an unknown
// word.
v1::Pod PodWith(const std::string& uid, const std::string& image, const std::string& policy) {
  pkg::api::install::InstallDefault();
  v1::Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = uid;
  pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web";
  v1::Container c;
  c.Name = "app";
  c.Image = image;
  c.ImagePullPolicy = policy;
  pod.Spec.Containers.push_back(c);
  return pod;
}

class ImageManagerTest : public ::testing::Test {
 protected:
  // Builds the manager from the addresses of the fixture's fakes, so a test can go on changing
  // them afterwards. A second call replaces the manager but keeps the same back-off.
  void Make(bool serial = false, float qps = 0, int burst = 10) {
    auto m = NewImageManager(&recorder_, &images_, &backoff_, serial, qps, burst);
    ASSERT_TRUE(m.ok());
    manager_ = std::move(m).value();
  }
  EnsureResult Ensure(const v1::Pod& pod) { return manager_->EnsureImageExists(pod, pod.Spec.Containers[0], {}); }

  // Order matters: backoff_ takes the clock's address and manager_ is built from the addresses of
  // the members above it, so manager_ comes last and is destroyed first.
  base::clock::FakeClock clock_;
  client::util::flowcontrol::Backoff backoff_{10s, 300s, &clock_};
  RecordingRecorder recorder_;
  FakeImages images_;
  std::unique_ptr<ImageManager> manager_;
};

TEST_F(ImageManagerTest, IfNotPresentWithLocalImageIsAlreadyPresent) {
  Make();
  images_.present["busybox:latest"] = "sha256:bb";
  auto r = Ensure(PodWith("u1", "busybox", "IfNotPresent"));
  EXPECT_TRUE(r.Error.ok());
  EXPECT_EQ(r.ImageRef, "sha256:bb");
  ASSERT_EQ(recorder_.events.size(), 1u);
  EXPECT_EQ(recorder_.events[0].reason, "Pulled");
  EXPECT_EQ(recorder_.events[0].message, "Container image \"busybox\" already present on machine");
  EXPECT_EQ(images_.calls, (std::vector<std::string>{"ref busybox:latest"})) << "the service sees the default tag";
}

// A policy word the manager does not know ends like Never: `Sometimes` neither pulls nor passes,
// and even its message speaks of a policy of Never.
TEST_F(ImageManagerTest, NeverWithoutImageIsErrImageNeverPull) {
  Make();
  for (const char* policy : {"Never", "Sometimes"}) {
    auto r = Ensure(PodWith("u1", "busybox", policy));
    EXPECT_TRUE(base::Is(r.Error, kErrImageNeverPull)) << policy;
    EXPECT_EQ(r.Error.message(), "ErrImageNeverPull");
    EXPECT_EQ(r.Message, "Container image \"busybox\" is not present with pull policy of Never");
  }
  EXPECT_EQ(recorder_.events.back().reason, "ErrImageNeverPull");
}

// The fake clock stands still until Step, so the second call comes zero seconds after the failure
// and falls inside the 10 s back-off. The pulls take the serial path here.
TEST_F(ImageManagerTest, FailedPullThenBackOffPerPodAndImage) {
  Make(/*serial=*/true);
  images_.pull_error = base::NotFound("manifest unknown");
  auto pod = PodWith("u1", "busybox:1", "IfNotPresent");
  auto first = Ensure(pod);
  EXPECT_TRUE(base::Is(first.Error, kErrImagePull));
  EXPECT_EQ(first.Message, "manifest unknown");
  std::vector<std::string> reasons;
  for (const auto& e : recorder_.events) reasons.push_back(e.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"Pulling", "Failed"}));

  auto second = Ensure(pod);
  EXPECT_TRUE(base::Is(second.Error, kErrImagePullBackOff));
  EXPECT_EQ(second.Message, "Back-off pulling image \"busybox:1\"");
  // Counted before the second pod is tried, because its pull logs the same text and would make the
  // count 2.
  EXPECT_EQ(std::count(images_.calls.begin(), images_.calls.end(), "pull busybox:1"), 1) << "no pull in back-off";

  auto other = Ensure(PodWith("u2", "busybox:1", "IfNotPresent"));
  EXPECT_TRUE(base::Is(other.Error, kErrImagePull)) << "another pod pulls";

  // 11 s is just past the first delay of 10 s, so the pod may pull again; with the error lifted,
  // that pull succeeds.
  clock_.Step(11s);
  images_.pull_error = base::OkStatus();
  auto later = Ensure(pod);
  EXPECT_TRUE(later.Error.ok()) << later.Message;
  EXPECT_EQ(recorder_.events.back().message, "Successfully pulled image \"busybox:1\"");
}

// What the image service is asked, and the one outcome, for each road
// that ends before a pull or pulls though the image is there.
TEST_F(ImageManagerTest, LookupsBeforeThePull) {
  struct Case {
    std::string name, image, policy;
    bool present;
    base::Status ref_error;
    const base::ErrorKind* want;  // null: success
    std::string message;
    std::vector<std::string> calls;
    std::vector<std::string> events;  // type/reason: message
  } cases[] = {
      {"a name that does not parse", "Busy Box", "Always", false, base::OkStatus(), &kErrInvalidImageName,
       "Failed to apply default image tag \"Busy Box\": couldn't parse image reference \"Busy Box\": ",
       {},
       {"Warning/InspectFailed"}},
      {"a failed look-up stops before the policy", "busybox", "Always", false, base::Unavailable("engine down"),
       &kErrImageInspect, "Failed to inspect image \"busybox\": engine down", {"ref busybox:latest"},
       {"Warning/InspectFailed: Failed to inspect image \"busybox\": engine down"}},
      {"Always pulls a present image", "busybox", "Always", true, base::OkStatus(), nullptr, "",
       {"ref busybox:latest", "pull busybox:latest"},
       {"Normal/Pulling: pulling image \"busybox\"", "Normal/Pulled: Successfully pulled image \"busybox\""}},
      {"IfNotPresent pulls an absent image", "busybox", "IfNotPresent", false, base::OkStatus(), nullptr, "",
       {"ref busybox:latest", "pull busybox:latest"},
       {"Normal/Pulling: pulling image \"busybox\"", "Normal/Pulled: Successfully pulled image \"busybox\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is reset by assignment and so keeps its address. The back-off is not reset between
    // cases, which is why each pod gets a uid made from the case name.
    images_ = FakeImages{};
    recorder_.events.clear();
    Make();
    if (c.present) images_.present[c.image + ":latest"] = "sha256:old";
    images_.ref_error = c.ref_error;
    auto r = Ensure(PodWith("u-" + c.name, c.image, c.policy));
    if (c.want) {
      EXPECT_TRUE(base::Is(r.Error, *c.want)) << r.Error.message();
      EXPECT_EQ(r.ImageRef, "");
      EXPECT_EQ(r.Message.rfind(c.message, 0), 0u) << r.Message;
    } else {
      EXPECT_TRUE(r.Error.ok()) << r.Message;
      // A present image was seeded as `sha256:old`, so this value shows that the reference comes
      // from the pull and not from the look-up.
      EXPECT_EQ(r.ImageRef, "sha256:busybox:latest");
    }
    EXPECT_EQ(images_.calls, c.calls);
    std::vector<std::string> events;
    for (const auto& e : recorder_.events) {
      std::string text = e.type + "/" + e.reason;
      // The parser's own words are not fixed here.
      if (e.reason != "InspectFailed" || c.want != &kErrInvalidImageName) text += ": " + e.message;
      events.push_back(text);
    }
    EXPECT_EQ(events, c.events);
  }
}

// A container no reference can be made for has its outcomes written to
// the log after "<pod>/<image> ", none recorded as events.
TEST_F(ImageManagerTest, WithoutAReferenceTheOutcomesGoToTheLog) {
  Make();
  images_.present["busybox:latest"] = "sha256:bb";
  auto pod = PodWith("u1", "busybox", "IfNotPresent");
  pod.ObjectMeta.SelfLink.clear();
  base::testing::LogCapture log;
  auto r = Ensure(pod);
  EXPECT_TRUE(r.Error.ok()) << r.Message;
  EXPECT_TRUE(recorder_.events.empty());
  // The prefix is the pod's name and the image as the container spells it, so there is no
  // `:latest` here.
  EXPECT_TRUE(log.Has("web/busybox Container image \"busybox\" already present on machine"))
      << ::testing::PrintToString(log.Lines());
  auto never = PodWith("u2", "busybox:2", "Never");
  never.ObjectMeta.SelfLink.clear();
  EXPECT_TRUE(base::Is(Ensure(never).Error, kErrImageNeverPull));
  EXPECT_TRUE(log.Has("web/busybox:2 Container image \"busybox:2\" is not present with pull policy of Never"));
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(ImageManagerTest, RegistryUnavailablePassesThrough) {
  Make();
  images_.pull_error = ErrRegistryUnavailable();
  auto r = Ensure(PodWith("u1", "busybox", "Always"));
  EXPECT_TRUE(base::Is(r.Error, kErrRegistryUnavailable));
  EXPECT_EQ(r.Message, "image pull failed for busybox because the registry is unavailable.");
}

TEST_F(ImageManagerTest, ThrottledPullFails) {
  // A burst of 1 lets one pull through at once, and at 0.5 per second the next is due 2 s later,
  // so the second call finds nothing left. Pod and image differ between the calls, so back-off
  // cannot be the cause.
  Make(false, 0.5, 1);
  EXPECT_TRUE(Ensure(PodWith("u1", "a", "Always")).Error.ok());
  auto r = Ensure(PodWith("u2", "b", "Always"));
  EXPECT_TRUE(base::Is(r.Error, kErrImagePull));
  EXPECT_EQ(r.Message, "pull QPS exceeded.");
}

// Pulls wait at a gate; counts how many run at once.
class GatedImages : public container::ImageService {
 public:
  explicit GatedImages(int callers) : callers_(callers) {}
  base::Result<std::string> PullImage(const container::ImageSpec& image, const std::vector<v1::Secret>&) override {
    {
      // The lock ends with this block, before the wait at the gate. Held any longer, it would keep
      // other pulls from being counted and GetImageRef from running, so all_asked would not fire
      // and the test would run into its timeout.
      base::MutexLock l(mu_);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    open.Wait();
    base::MutexLock l(mu_);
    --in_flight_;
    return "sha256:" + image.Image;
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec&) override {
    base::MutexLock l(mu_);
    // Equality and not >=, so that the notification is given once, on the look-up of the last
    // caller.
    if (++asked_ == callers_) all_asked.Notify();
    return std::string();
  }
  base::Result<std::vector<container::Image>> ListImages() override { return std::vector<container::Image>{}; }
  base::Status RemoveImage(const container::ImageSpec&) override { return base::OkStatus(); }
  base::Result<container::ImageStats> ImageStats() override { return container::ImageStats{}; }
  int MaxInFlight() {
    base::MutexLock l(mu_);
    return max_in_flight_;
  }

  base::Notification all_asked, open;

 private:
  const int callers_;
  base::Mutex mu_;
  int asked_ GUARDED_BY(mu_) = 0;
  int in_flight_ GUARDED_BY(mu_) = 0;
  int max_in_flight_ GUARDED_BY(mu_) = 0;
};

// More callers than the serial queue has room for: the pulls run one at a
// time and every answer reaches the caller that asked.
TEST(SerialImagePuller, OnePullAtATimeAndEachAnswerToItsCaller) {
  constexpr int kCallers = 12;
  GatedImages images(kCallers);
  pkg::corvlet::testing::FakeRecorder recorder;
  base::clock::FakeClock clock;
  client::util::flowcontrol::Backoff backoff{10s, 300s, &clock};
  // A rate of 0 turns the throttle off: the burst is 10, yet all 12 pulls are expected to succeed.
  auto m = NewImageManager(&recorder, &images, &backoff, /*serialized=*/true, 0, 10);
  ASSERT_TRUE(m.ok());
  // Sized up front so that each thread writes an element of its own; no lock is needed, and the
  // vector is read only after the joins.
  std::vector<EnsureResult> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      v1::Pod pod = PodWith("u" + std::to_string(i), "img" + std::to_string(i), "Always");
      results[i] = (*m)->EnsureImageExists(pod, pod.Spec.Containers[0], {});
    });
  }
  // By now every caller has made its look-up while the gate is still shut, so pulls that ran side
  // by side could gather there and raise the maximum above 1. An open gate might let each pull
  // finish before the next began and hide that.
  ASSERT_TRUE(images.all_asked.WaitFor(30s));
  images.open.Notify();
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(results[i].Error.ok()) << i << ": " << results[i].Message;
    EXPECT_EQ(results[i].ImageRef, "sha256:img" + std::to_string(i) + ":latest") << i;
  }
  EXPECT_EQ(images.MaxInFlight(), 1);
}

TEST(ApplyDefaultImageTag, Table) {
  EXPECT_EQ(*ApplyDefaultImageTag("busybox"), "busybox:latest");
  // The colon before the slash belongs to the port and must not be taken for a tag.
  EXPECT_EQ(*ApplyDefaultImageTag("localhost:5000/app"), "localhost:5000/app:latest");
  EXPECT_EQ(*ApplyDefaultImageTag("app:1"), "app:1");
  std::string digest = "app@sha256:" + std::string(64, 'a');
  EXPECT_EQ(*ApplyDefaultImageTag(digest), digest);
  EXPECT_FALSE(ApplyDefaultImageTag("UPPER").ok());
}

// A runtime that only answers the image collector's questions.
class ImagesRuntime : public container::Runtime {
 public:
  // Does not own the fake, which must outlive it. The image calls go to the fake and GetPods
  // returns `pods`, whatever its argument says; the other methods give fixed answers.
  explicit ImagesRuntime(FakeImages* images) : images_(images) {}
  std::string Type() const override { return "fake"; }
  base::Result<container::VersionPtr> Version() override { return base::Unimplemented(""); }
  base::Result<container::VersionPtr> APIVersion() override { return base::Unimplemented(""); }
  base::Result<container::RuntimeStatus> Status() override { return base::Unimplemented(""); }
  base::Result<std::vector<container::PodPtr>> GetPods(bool all) override { return pods; }
  container::PodSyncResult SyncPod(const v1::Pod&, const v1::PodStatus&, const container::PodStatus&,
                                   const std::vector<v1::Secret>&, client::util::flowcontrol::Backoff&) override {
    return {};
  }
  base::Status KillPod(const v1::Pod*, const container::Pod&, std::optional<int64_t>) override { return {}; }
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string&, const std::string&,
                                                     const std::string&) override {
    return base::Unimplemented("");
  }
  base::Result<std::string> GetNetNS(const container::ContainerID&) override { return base::Unimplemented(""); }
  base::Status GarbageCollect(const container::ContainerGCPolicy&, bool, bool) override { return {}; }
  base::Status GetContainerLogs(const v1::Pod&, const container::ContainerID&, const v1::PodLogOptions&,
                                machinery::util::framer::Writer&, machinery::util::framer::Writer&) override {
    return {};
  }
  base::Status DeleteContainer(const container::ContainerID&) override { return {}; }
  base::Result<container::ContainerID> GetPodContainerID(const container::Pod&) override {
    return base::Unimplemented("");
  }
  base::Status UpdatePodCIDR(const std::string&) override { return {}; }
  base::Result<std::string> PullImage(const container::ImageSpec& i, const std::vector<v1::Secret>& s) override {
    return images_->PullImage(i, s);
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec& i) override { return images_->GetImageRef(i); }
  base::Result<std::vector<container::Image>> ListImages() override { return images_->ListImages(); }
  base::Status RemoveImage(const container::ImageSpec& i) override { return images_->RemoveImage(i); }
  base::Result<container::ImageStats> ImageStats() override { return images_->ImageStats(); }

  std::vector<container::PodPtr> pods;

 private:
  FakeImages* images_;
};

// Reports whatever `fs` holds. The numbers do not follow removals, so a test sets Available itself
// and the collector finds the same shortage on each run. A capacity of 1000 makes 1 % ten bytes.
class FixedFs : public ImageFsStatsProvider {
 public:
  base::Result<FsInfo> ImagesFsInfo() override { return fs; }
  FsInfo fs{"/dev/sda1", "/var/lib/docker", 1000, 1000};
};

class ImageGCTest : public ::testing::Test {
 protected:
  std::unique_ptr<ImageGCManager> Make(ImageGCPolicy policy) {
    auto m = NewImageGCManager(&runtime_, &fs_, &recorder_, {}, policy, &clock_);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return std::move(m).value();
  }
  void AddImage(const std::string& id, int64_t size) { images_.images.push_back({id, {}, {}, size}); }
  // The container is marked `exited` and still keeps its image in use, as the order test below
  // shows.
  void UseImage(const std::string& id) {
    auto pod = std::make_shared<container::Pod>();
    pod->Containers.push_back(std::make_shared<container::Container>(container::Container{{}, "c", id, id, 0, "exited"}));
    runtime_.pods.push_back(pod);
  }

  base::clock::FakeClock clock_;
  FakeImages images_;
  ImagesRuntime runtime_{&images_};
  FixedFs fs_;
  RecordingRecorder recorder_;
};

// 101 and -1 fall just outside the range at either end; in the last case both thresholds are in
// range and only their order is wrong.
TEST_F(ImageGCTest, PolicyChecks) {
  EXPECT_EQ(NewImageGCManager(&runtime_, &fs_, &recorder_, {}, {101, 80, {}}).status().message(),
            "invalid HighThresholdPercent 101, must be in range [0-100]");
  EXPECT_EQ(NewImageGCManager(&runtime_, &fs_, &recorder_, {}, {90, -1, {}}).status().message(),
            "invalid LowThresholdPercent -1, must be in range [0-100]");
  EXPECT_EQ(NewImageGCManager(&runtime_, &fs_, &recorder_, {}, {80, 90, {}}).status().message(),
            "LowThresholdPercent 90 can not be higher than HighThresholdPercent 80");
}

// Usage is 100 less the whole percent free: 149 of 1000 gives 100 - 14 = 86, and 99 gives 100 - 9
// = 91. The amount is what the low threshold wants free less what is free now: 200 - 99 = 101. One
// image of 150 covers it, so the run ends without an error.
TEST_F(ImageGCTest, ThresholdsAndAmount) {
  AddImage("old", 150);
  auto gc = Make({90, 80, {}});
  fs_.fs.Available = 149;  // usage 86: below the high threshold
  ASSERT_TRUE(gc->GarbageCollect().ok());
  EXPECT_TRUE(images_.removed.empty());
  fs_.fs.Available = 99;  // usage 91: free 101 bytes
  ASSERT_TRUE(gc->GarbageCollect().ok());
  EXPECT_EQ(images_.removed, (std::vector<std::string>{"old"}));
}

TEST_F(ImageGCTest, AmountOfZeroOrLessRemovesNothing) {
  AddImage("unused", 10);
  auto gc = Make({80, 80, {}});
  // 205 of 1000 free is 20 whole percent, so usage comes out as exactly the high threshold of 80,
  // although more than the wanted 200 bytes is free already.
  fs_.fs.Available = 205;  // usage 80, amount 200 - 205 = -5
  ASSERT_TRUE(gc->GarbageCollect().ok());
  EXPECT_TRUE(images_.removed.empty());
  // Usage rounds up: under 1 % free is 100 %, at a high threshold of 100;
  // a low threshold of 100 still leaves nothing to free.
  auto never = Make({100, 100, {}});
  // 5 of 1000 free is 0 whole percent, so usage is 100; the low threshold wants 0 bytes free,
  // which makes the amount 0 - 5 = -5.
  fs_.fs.Available = 5;
  ASSERT_TRUE(never->GarbageCollect().ok());
  EXPECT_TRUE(images_.removed.empty());
}

TEST_F(ImageGCTest, OrderInUseAndMinAge) {
  AddImage("used", 10);
  AddImage("never-used", 10);
  UseImage("used");
  auto gc = Make({90, 80, {}});
  // First seen at the collector's start: old enough at once.
  base::testing::ScopedVerbosity v5(5);
  base::testing::LogCapture log;
  auto [freed, err] = gc->DeleteUnusedImages();
  ASSERT_TRUE(err.ok());
  // The time of use is told as a time, not a count.
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_TRUE(log.Has("Setting Image ID used lastUsed to " + metav1::Time::Unix(0, now_ns).String()))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(freed, 10);
  EXPECT_EQ(images_.removed, (std::vector<std::string>{"never-used"})) << "an image in use is never deleted";

  images_.removed.clear();
  AddImage("fresh", 10);
  // This collector is not started, so it meets `fresh` for the first time in the deletion call, at
  // age 0 against a minimum of 1 h. `used` stays because its pod is still listed.
  auto young = Make({90, 80, 1h});
  ASSERT_TRUE(young->DeleteUnusedImages().second.ok());
  EXPECT_TRUE(images_.removed.empty()) << "first seen now, younger than the minimum age";
}

// One failed removal does not cost the run what the other gave: `a` stays, `b` goes, and 20 of the
// 150 bytes wanted are reported as freed.
TEST_F(ImageGCTest, RemovalFailureNamesBothAmounts) {
  AddImage("a", 10);
  AddImage("b", 20);
  images_.fail_remove = "a";
  auto gc = Make({90, 80, {}});
  fs_.fs.Available = 50;  // amount 150
  auto s = gc->GarbageCollect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "wanted to free 150 bytes, but freed 20 bytes space with errors in image deletion: busy a");
  EXPECT_TRUE(recorder_.events.empty()) << "no FreeDiskSpaceFailed after a removal error";

  // What went still counts beside the error: the eviction manager adds it
  // to the space it sees.
  AddImage("d", 7);
  // This call asks for the largest int64, so it tries every unused image: `a` fails again and only
  // `d` gives its 7 bytes.
  auto [freed, err] = gc->DeleteUnusedImages();
  EXPECT_EQ(freed, 7);
  EXPECT_EQ(err.message(), "wanted to free 9223372036854775807 bytes, but freed 7 bytes space with errors in image "
                           "deletion: busy a");

  // `a` can go now, but with `c` that makes 10 + 5 = 15 bytes against the 150 still wanted.
  // Falling short without a removal error is the case that records FreeDiskSpaceFailed.
  images_.fail_remove.clear();
  AddImage("c", 5);
  auto short_of = gc->GarbageCollect();
  EXPECT_TRUE(short_of.message().starts_with("failed to garbage collect required amount of images."));
  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events.back().reason, "FreeDiskSpaceFailed");
}

TEST_F(ImageGCTest, StartFillsTheImageListAndDetectsImages) {
  AddImage("present", 10);
  auto gc = Make({90, 80, 1h});
  EXPECT_TRUE(gc->GetImageList().empty()) << "empty before the first refresh";
  std::stop_source stop;
  gc->Start(stop.get_token());
  // Waiting for two sleepers and not one makes sure that both the detection and the list refresh
  // have finished their first round before either result is read.
  clock_.BlockUntilWaiters(2);  // both loops ran once and sleep
  ASSERT_EQ(gc->GetImageList().size(), 1u);
  // Present at the first detection: old enough at once despite the minimum age.
  auto [freed, err] = gc->DeleteUnusedImages();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(freed, 10);
  // A stop_source does not ask for a stop when it is destroyed, so the loops have to be told here.
  stop.request_stop();
}

TEST_F(ImageGCTest, ZeroCapacityIsAnEvent) {
  // Usage is a share of the capacity, so 0 has to be refused before any division. The collection
  // below must run before the event is checked, since it records it.
  fs_.fs.Capacity = 0;
  auto gc = Make({90, 80, {}});
  EXPECT_EQ(gc->GarbageCollect().message(),
            "invalid capacity 0 on device \"/dev/sda1\" at mount point \"/var/lib/docker\"");
  EXPECT_EQ(recorder_.events.back().reason, "InvalidDiskCapacity");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::images
