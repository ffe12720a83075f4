// The runtime manager over in-memory runtime and image services, with a
// scripted node agent helper and hook runner, events recorded in order, and
// the log directories in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/apis/cri/testing/fake_runtime_service.h"
#include "pkg/corvlet/apis/cri/testing/grpc_server.h"
#include "pkg/corvlet/remote/remote.h"
#include "pkg/corvlet/corvruntime/manager.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {

namespace fake = ::unicorv::pkg::corvlet::apis::cri::testing;
using namespace std::chrono_literals;

// One recorded event, as RecordingRecorder stores it; the object it was recorded for is not kept.
struct Event {
  std::string type, reason, message;
};

// Keeps events in the order they arrive. `mu` guards the list and the count of throws still due,
// and Reasons copies under it, so a test can ask while another thread records.
class RecordingRecorder : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    std::lock_guard<std::mutex> l(mu);
    // An event that throws is not stored. With throw_on "Failed" and throws_left 2, the first two
    // "Failed" events throw and the third is kept; other reasons pass through without using up the
    // count.
    if (throws_left > 0 && reason == throw_on) {
      --throws_left;
      throw std::runtime_error("recording " + reason + " broke");
    }
    events.push_back({type, reason, message});
  }
  // Dropped without a trace: an event recorded with a past time shows up neither in `events` nor
  // in Reasons.
  void PastEvent(const machinery::runtime::Object&, base::clock::Time, const std::string&, const std::string&,
                 const std::string&) override {}
  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.reason);
    return out;
  }
  std::mutex mu;
  // Qualified because the method Event hides the struct of the same name inside this class.
  std::vector<testing::Event> events;
  // The next `throws_left` events of reason `throw_on` throw.
  std::string throw_on;
  int throws_left = 0;
};

class FakeHelper : public container::RuntimeHelper {
 public:
  // Notes the pod address, then hands out a fresh copy of `options`, so whatever the caller
  // changes in its copy does not reach the next container's.
  base::Result<RunOptions> GenerateRunContainerOptions(const v1::Pod&, const v1::Container&,
                                                       const std::string& pod_ip) override {
    {
      // The lock covers only the list of addresses. `options` is read outside it, so set `options`
      // before anything can call this from another thread.
      std::lock_guard<std::mutex> l(mu);
      pod_ips.push_back(pod_ip);
    }
    auto o = std::make_shared<container::RunContainerOptions>(options);
    return RunOptions{o, false};
  }
  base::Result<ClusterDNS> GetClusterDNS(const v1::Pod&) override {
    return ClusterDNS{{"10.0.0.10"}, {"svc.local"}, cluster_first};
  }
  base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod) override {
    return HostNameAndDomain{pod.ObjectMeta.Name, ""};
  }
  std::string GetPodCgroupParent(const v1::Pod&) override { return "/pods"; }
  std::string GetPodDir(const std::string& uid) override { return "/pods/" + uid; }
  std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod&) override { return extra_groups; }

  container::RunContainerOptions options;
  std::vector<int64_t> extra_groups;
  bool cluster_first = true;  // the pod's DNS policy is the cluster's
  // The pod address each container start was given, in order.
  std::mutex mu;
  std::vector<std::string> pod_ips;
};

class FakeHookRunner : public container::HandlerRunner {
 public:
  // The name is recorded before the wait, so `ran` already shows a hook that is still blocked.
  // `finished` goes up before the outcome is chosen, so WaitFinished also counts hooks that fail
  // or throw; when both flags are set, throwing wins.
  Outcome Run(const container::ContainerID&, const v1::Pod&, const v1::Container& c, const v1::Handler&) override {
    std::unique_lock<std::mutex> l(mu);
    ran.push_back(c.Name);
    // Waiting gives up `mu`, which lets further hooks enter and lets Release take the lock.
    cv.wait(l, [&] { return !block; });
    ++finished;
    // Blocked hooks and WaitFinished share one condition variable, so waking a single waiter could
    // wake the wrong one.
    cv.notify_all();
    if (throws) throw std::runtime_error("hook of " + c.Name + " broke");
    if (fail) return {"hook failed: exit 1", base::UnknownError("exit status 1")};
    return {};
  }
  // Leaves `block` off: hooks that start later run straight through until a test sets it again.
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    block = false;
    cv.notify_all();
  }
  // Waits (at most 30 s) until `n` hooks have returned.
  bool WaitFinished(int n) {
    // `finished` is never reset, so `n` is the total since the runner was made, not the number
    // since the last call. False means the time ran out.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return finished >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  bool fail = false;
  bool throws = false;
  bool block = false;
  int finished = 0;
};

class FakeLiveness : public container::LivenessResults {
 public:
  // An id with no entry gives nullopt, which is distinct from a recorded false.
  std::optional<bool> Get(const container::ContainerID& id) override {
    auto it = results.find(id);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }
  std::map<container::ContainerID, bool> results;
};

class FakeCredentials : public container::PullCredentials {
 public:
  // Records the image asked for and returns one callable per entry of `creds`. A name enters
  // `provided` only when its callable runs: a caller that stops after the first of two credentials
  // leaves one name there.
  base::Result<std::vector<container::RegistryCredential>> Lookup(const std::string& image,
                                                                 const std::vector<v1::Secret>&) override {
    looked_up.push_back(image);
    std::vector<container::RegistryCredential> out;
    // Each made on use, as a provider's would be: `provided` counts them.
    for (const auto& c : creds) {
      // The credential is captured by value because the callable outlives the loop; `this` is
      // captured too, so the callable must not outlive this object.
      out.push_back({{}, [this, c] {
                       provided.push_back(c.Username);
                       return c;
                     }});
    }
    return out;
  }
  std::vector<container::RegistryAuth> creds;
  std::vector<std::string> looked_up;
  std::vector<std::string> provided;
};

// Holds the fakes and builds the manager over them on first use. Tests adjust the members first,
// then go through Manager, StatusOf or Sync, each of which builds the manager if it is not there
// yet.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg::api::install::InstallDefault();
    images_.AddImage("busybox:latest", "sha256:busybox", 1000);
  }

  // Options are read once, on the first call: setting over_socket_ after that has no effect. The
  // fakes are passed by pointer, so changes to their contents still reach the manager later.
  CorvGenericRuntimeManager& Manager() {
    if (!manager_) {
      ManagerOptions o;
      o.Recorder = &recorder_;
      o.Liveness = &liveness_;
      o.Machine = {"machine-1", 8ull << 30};
      // Looked up at each call. live_pods_ starts empty, so a pod counts as gone until a test
      // inserts its UID, such as "web-uid" for the pod "web".
      o.PodExists = [this](const std::string& uid) { return live_pods_.count(uid) > 0; };
      o.Helper = &helper_;
      // Reads hooks_ when the runner is asked for, and shares ownership, so the test can watch and
      // release the same runner the manager uses.
      o.MakeHookRunner = [this](container::ContainerCommandRunner*) { return hooks_; };
      o.Credentials = &credentials_;
      o.ImageBackoff = &image_backoff_;
      o.SerializeImagePulls = false;
      o.RuntimeService = &runtime_;
      o.ImageService = &images_;
      if (over_socket_) {
        // The same services behind the remote clients and a gRPC server on
        // a unix socket of this test's own.
        std::string sock = dir_.path() + "/runtime.sock";
        auto server = fake::GrpcServer::Start(sock, &runtime_, &images_);
        EXPECT_TRUE(server.ok());
        server_ = std::move(server).value();
        remote_runtime_ = std::move(remote::NewRemoteRuntimeService("unix://" + sock, 30s)).value();
        remote_images_ = std::move(remote::NewRemoteImageService("unix://" + sock, 30s)).value();
        // Replaces the direct pointers set above. The server still answers from runtime_ and
        // images_, so tests inspect the same fakes in both modes.
        o.RuntimeService = remote_runtime_.get();
        o.ImageService = remote_images_.get();
      }
      o.PodLogsRoot = dir_.path() + "/pods";
      o.ContainerLogsDir = dir_.path() + "/containers";
      o.Clock = &clock_;
      std::filesystem::create_directories(o.ContainerLogsDir);
      manager_ = std::make_unique<CorvGenericRuntimeManager>(std::move(o));
      EXPECT_TRUE(manager_->Init().ok());
    }
    return *manager_;
  }

  // Derives the identity from the name: "web" gets the UID "web-uid" in namespace "default". The
  // image has no tag, while SetUp registers it as "busybox:latest".
  static v1::Pod MakePod(const std::string& name, const std::string& policy, std::vector<std::string> containers) {
    v1::Pod pod;
    pod.ObjectMeta.Name = name;
    pod.ObjectMeta.Namespace = "default";
    pod.ObjectMeta.UID = name + "-uid";
    pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/" + name;
    pod.Spec.RestartPolicy = policy;
    for (const auto& c : containers) {
      v1::Container ctr;
      ctr.Name = c;
      ctr.Image = "busybox";
      ctr.ImagePullPolicy = "IfNotPresent";
      pod.Spec.Containers.push_back(ctr);
    }
    return pod;
  }

  // A failed read marks the test failed but does not stop it; the caller then goes on with an
  // empty status.
  container::PodStatus StatusOf(const v1::Pod& pod) {
    auto s = Manager().GetPodStatus(pod.ObjectMeta.UID, pod.ObjectMeta.Name, pod.ObjectMeta.Namespace);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? **s : container::PodStatus{};
  }

  // Reads the status anew for each pass, so a second Sync sees what the first one did.
  // container_backoff_ is shared by all passes and carries its state from one to the next.
  container::PodSyncResult Sync(const v1::Pod& pod) {
    return Manager().SyncPod(pod, {}, StatusOf(pod), {}, container_backoff_);
  }

  // Turns each result into one string for easy comparison: action "A" gives "A" on success and
  // "A!boom" when its error message is "boom".
  static std::vector<std::string> Actions(const container::PodSyncResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.SyncResults) out.push_back(s->Action + (s->Error.ok() ? "" : "!" + s->Error.message()));
    return out;
  }

  // The pod's container of that name that runs now, by the runtime.
  std::string RunningID(const v1::Pod& pod, const std::string& name) {
    for (const auto& s : StatusOf(pod).ContainerStatuses) {
      if (s->Name == name && s->State == container::kContainerStateRunning) return s->ID.ID;
    }
    // An empty string means that no container of that name is running.
    return "";
  }

  base::testing::TempDir dir_;
  base::clock::FakeClock clock_;
  // Both backoffs measure time by clock_, so a test gets past a delay by moving the fake clock,
  // not by sleeping.
  client::util::flowcontrol::Backoff image_backoff_{10s, 300s, &clock_};
  client::util::flowcontrol::Backoff container_backoff_{10s, 300s, &clock_};
  fake::FakeRuntimeService runtime_;
  fake::FakeImageService images_;
  RecordingRecorder recorder_;
  FakeHelper helper_;
  std::shared_ptr<FakeHookRunner> hooks_ = std::make_shared<FakeHookRunner>();
  FakeLiveness liveness_;
  FakeCredentials credentials_;
  std::set<std::string> live_pods_;
  bool over_socket_ = false;
  // Members are destroyed in reverse order: the manager goes first, then the remote clients, then
  // the server, then the fakes and the directory they rely on. Keep this order when adding
  // members.
  std::unique_ptr<fake::GrpcServer> server_;
  std::unique_ptr<cri::RuntimeService> remote_runtime_;
  std::unique_ptr<cri::ImageManagerService> remote_images_;
  std::unique_ptr<CorvGenericRuntimeManager> manager_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime::testing
