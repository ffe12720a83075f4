/*
 * Runs a scrubber pod against a volume and turns the pod's fate into a status. The run first opens
 * two watches, one on the pod and one on the events about it, which forwarder threads merge into a
 * single queue; then it creates the pod and reads the queue until a change decides the outcome. A
 * scope guard deletes the pod and then stops the watch on each return. RecyclerClient separates
 * this logic from the API server, so the loop can be driven by any source of changes.
 */
#include "pkg/volume/util/recycler.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::volume::util {

v1::Pod NewPersistentVolumeRecyclerPodTemplate() {
  v1::Pod pod;
  pod.ObjectMeta.GenerateName = "pv-recycler-";
  pod.ObjectMeta.Namespace = "default";
  pod.Spec.ActiveDeadlineSeconds = 60;
  // Without restarts a failed scrub ends in phase "Failed", which the watching loop can act on.
  pod.Spec.RestartPolicy = "Never";
  v1::Volume vol;
  // Must equal the mount's name below, or the container would refer to a volume the pod does not
  // have.
  vol.Name = "vol";
  vol.VolumeSource.HostPath.emplace();
  vol.VolumeSource.HostPath->Path = "/any/path/it/will/be/replaced";
  pod.Spec.Volumes.push_back(vol);
  v1::Container c;
  c.Name = "pv-recycler";
  c.Image = "busybox";
  c.Command = {"/bin/sh"};
  // Three patterns are needed to reach every entry but "." and "..": "..?*" takes names like
  // "..b", ".[!.]*" names like ".a", and "*" the rest. A pattern without a match stays literal,
  // and rm -f ignores it. The final test lists the directory again, and any failing step leads to
  // exit 1.
  c.Args = {"-c", "test -e /scrub && rm -rf /scrub/..?* /scrub/.[!.]* /scrub/*  && test -z \"$(ls -A /scrub)\" || exit 1"};
  v1::VolumeMount m;
  m.Name = "vol";
  m.MountPath = "/scrub";
  c.VolumeMounts.push_back(m);
  pod.Spec.Containers.push_back(c);
  return pod;
}

base::Status ValidateRecyclerPodTemplate(const v1::Pod& pod) {
  if (pod.Spec.Volumes.empty()) return base::InvalidArgument("does not contain any volume(s)");
  return base::OkStatus();
}

// The division drops a started GiB. With minimum 60 and increment 30, 5Gi gives 150, while 2047Mi
// counts as 1 GiB, gives 30 and is raised to 60.
int64_t CalculateTimeoutForVolume(int64_t minimum, int64_t increment, const v1::PersistentVolume& pv) {
  int64_t gib = 0;
  if (auto it = pv.Spec.Capacity.find("storage"); it != pv.Spec.Capacity.end()) {
    gib = it->second.Value() / (int64_t{1} << 30);
  }
  int64_t timeout = gib * increment;
  return timeout < minimum ? minimum : timeout;
}

namespace {

namespace watch = machinery::watch;
using machinery::util::errors::Error;

// Two watches poured into one queue by a thread each; the queue closes once
// both have ended. A stop abandons the queue (a forwarder waiting for room
// gives up) and stops both watches.
class MergedWatch {
 public:
  // If stop was already requested, the callback runs right inside this initialiser. End() touches
  // only queue_ and sources_, which are declared earlier and so are ready by then.
  MergedWatch(std::vector<client::corvane::typed::WatchPtr> sources, std::stop_token stop)
      : sources_(std::move(sources)),
        queue_(std::make_shared<RecyclerClient::Events>(30)),
        left_(static_cast<int>(sources_.size())),
        on_stop_(stop, [this] { End(); }) {
    for (auto& w : sources_) {
      forwarders_.emplace_back([this, w] {
        while (auto e = w->ResultChan().Take()) {
          if (!queue_->Put(std::move(*e))) break;
        }
        // fetch_sub returns the count before the decrement: of two forwarders the first to finish
        // sees 2 and leaves the queue open, the second sees 1 and closes it. One watch ending
        // early does not cut off the other.
        if (left_.fetch_sub(1) == 1) queue_->Close();
      });
    }
  }
  ~MergedWatch() {
    // End() must come before the join: it frees forwarders blocked on a full queue or on a silent
    // watch, which would otherwise keep clear() waiting. The join in turn must precede the
    // members' destruction, as the threads use them.
    End();
    forwarders_.clear();  // joins
    queue_->Close();
  }
  std::shared_ptr<RecyclerClient::Events> Queue() const { return queue_; }

 private:
  void End() {
    queue_->Abandon();
    for (auto& w : sources_) w->Stop();
  }

  std::vector<client::corvane::typed::WatchPtr> sources_;
  std::shared_ptr<RecyclerClient::Events> queue_;
  std::atomic<int> left_;
  std::vector<std::jthread> forwarders_;
  // Declared last so that it is destroyed first; its destructor waits for a callback running on
  // another thread, which still needs the members above.
  std::stop_callback<std::function<void()>> on_stop_;
};

class APIRecyclerClient final : public RecyclerClient {
 public:
  APIRecyclerClient(std::shared_ptr<client::corvane::Clientset> client, RecycleEventRecorder recorder)
      : client_(std::move(client)), recorder_(std::move(recorder)) {}

  Error CreatePod(const v1::Pod& pod) override {
    return client_->CoreV1()->Pods(pod.ObjectMeta.Namespace).Create(pod).second;
  }
  Error DeletePod(const std::string& name, const std::string& ns) override {
    return client_->CoreV1()->Pods(ns).Delete(name, nullptr);
  }
  void Event(const std::string& type, const std::string& message) override {
    // An empty recorder is allowed; the event is then dropped.
    if (recorder_) recorder_(type, message);
  }
  base::Result<std::shared_ptr<Events>> WatchPod(const std::string& name, const std::string& ns,
                                                 std::stop_token stop) override {
    machinery::apis::meta::v1::ListOptions pods_of;
    pods_of.FieldSelector = "metadata.name=" + name;
    auto [pw, perr] = client_->CoreV1()->Pods(ns).Watch(pods_of);
    if (perr) return perr.ToStatus();
    machinery::apis::meta::v1::ListOptions events_of;
    events_of.FieldSelector = "involvedObject.name=" + name;
    auto [ew, eerr] = client_->CoreV1()->Events(ns).Watch(events_of);
    if (eerr) {
      // The pod watch is already open and no MergedWatch owns it yet, so it has to be stopped
      // here.
      pw->Stop();
      return eerr.ToStatus();
    }
    auto& merged = watches_.emplace_back(std::make_unique<MergedWatch>(
        std::vector<client::corvane::typed::WatchPtr>{pw, ew}, std::move(stop)));
    return merged->Queue();
  }

 private:
  std::shared_ptr<client::corvane::Clientset> client_;
  RecycleEventRecorder recorder_;
  // Keeps the merged watches, and with them their threads, until the client is destroyed; a stop
  // request ends the streams but does not join.
  std::vector<std::unique_ptr<MergedWatch>> watches_;
};

}  // namespace

std::unique_ptr<RecyclerClient> NewRecyclerClient(std::shared_ptr<client::corvane::Clientset> client,
                                                  RecycleEventRecorder recorder) {
  return std::make_unique<APIRecyclerClient>(std::move(client), std::move(recorder));
}

// Takes the pod by value because it renames it. The guard below captures locals by reference, so
// it must stay declared after them.
base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       RecyclerClient& client) {
  pod.ObjectMeta.Name = "recycler-for-" + pv_name;
  pod.ObjectMeta.GenerateName.clear();
  if (pod.ObjectMeta.Namespace.empty()) pod.ObjectMeta.Namespace = "default";
  const std::string& name = pod.ObjectMeta.Name;
  const std::string& ns = pod.ObjectMeta.Namespace;
  // On every way out: the pod's deletion (once armed), then the watch's end.
  std::stop_source stop;
  bool armed = false;
  struct Leave {
    std::function<void()> f;
    ~Leave() { f(); }
  } leave{[&] {
    if (armed) {
      UNICORV_V(2)("deleting recycler pod {}/{}", ns, name);
      if (auto err = client.DeletePod(name, ns)) {
        base::LogError("failed to delete recycler pod {}/{}: {}", ns, name, err.Text());
      }
    }
    stop.request_stop();
  }};
  // Watching starts before the creation, so the pod's first changes are not missed and a failed
  // watch leaves no pod behind.
  auto events = client.WatchPod(name, ns, stop.get_token());
  if (!events.ok()) {
    UNICORV_V(4)("cannot start watcher for pod {}/{}: {}", ns, name, events.status().message());
    return events.status();
  }
  if (auto err = client.CreatePod(pod)) {
    if (!machinery::api::errors::IsAlreadyExists(err)) {
      return base::Internal(fmt::format("unexpected error creating recycler pod:  {}\n", err.Text()));
    }
    UNICORV_V(5)("old recycler pod {} found for volume", base::strings::Quote(name));
  }
  // Set for a pod found already existing as well, so an earlier try's pod is followed and then
  // deleted. Returns before this point delete nothing.
  armed = true;
  while (true) {
    auto e = (*events)->Take();
    if (!e) return base::Internal(fmt::format("recycler pod {} watch channel had been closed", base::strings::Quote(name)));
    if (!e->object) continue;
    if (const auto* ev = e->object->As<v1::Event>()) {
      UNICORV_V(4)("recycler event received: {} {}/{} {}/{} {}", e->type, ev->ObjectMeta.Namespace,
                   ev->ObjectMeta.Name, ev->InvolvedObject.Namespace, ev->InvolvedObject.Name, ev->Message);
      if (e->type == watch::kAdded) client.Event(ev->Type, ev->Message);
      continue;
    }
    const auto* got = e->object->As<v1::Pod>();
    // Objects of other types, such as a Status, are skipped whatever the change's type; the run
    // then goes on to the next change.
    if (!got) continue;
    UNICORV_V(4)("recycler pod update received: {} {}/{} {}", e->type, got->ObjectMeta.Namespace,
                 got->ObjectMeta.Name, got->Status.Phase);
    // The phase counts only for added and modified pods. A deletion is an error even if the pod's
    // last phase was "Succeeded".
    if (e->type == watch::kAdded || e->type == watch::kModified) {
      if (got->Status.Phase == "Succeeded") return base::OkStatus();
      if (got->Status.Phase == "Failed") {
        return base::Internal(got->Status.Message.empty() ? "pod failed, pod.Status.Message unknown."
                                                          : got->Status.Message);
      }
    } else if (e->type == watch::kDeleted) {
      return base::Internal("recycler pod was deleted");
    } else if (e->type == watch::kError) {
      return base::Internal("recycler pod watcher failed");
    }
  }
}

base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       std::shared_ptr<client::corvane::Clientset> client,
                                                       const RecycleEventRecorder& recorder) {
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  auto rc = NewRecyclerClient(std::move(client), recorder);
  // The local client dies on return, and its destructor joins the forwarder threads, so none
  // outlives the call.
  return RecycleVolumeByWatchingPodUntilCompletion(pv_name, std::move(pod), *rc);
}

}  // namespace unicorv::pkg::volume::util
