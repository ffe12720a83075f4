#include "pkg/volume/util/recycler.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::volume::util {

v1::Pod NewPersistentVolumeRecyclerPodTemplate() {
  v1::Pod pod;
  pod.ObjectMeta.GenerateName = "pv-recycler-";
  pod.ObjectMeta.Namespace = "default";
  pod.Spec.ActiveDeadlineSeconds = 60;
  pod.Spec.RestartPolicy = "Never";
  v1::Volume vol;
  vol.Name = "vol";
  vol.VolumeSource.HostPath.emplace();
  vol.VolumeSource.HostPath->Path = "/any/path/it/will/be/replaced";
  pod.Spec.Volumes.push_back(vol);
  v1::Container c;
  c.Name = "pv-recycler";
  c.Image = "busybox";
  c.Command = {"/bin/sh"};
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

int64_t CalculateTimeoutForVolume(int64_t minimum, int64_t increment, const v1::PersistentVolume& pv) {
  int64_t gib = 0;
  if (auto it = pv.Spec.Capacity.find("storage"); it != pv.Spec.Capacity.end()) {
    gib = it->second.Value() / (int64_t{1} << 30);
  }
  int64_t timeout = gib * increment;
  return timeout < minimum ? minimum : timeout;
}

base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       std::shared_ptr<client::corvane::Clientset> client,
                                                       const RecycleEventRecorder& recorder) {
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  pod.ObjectMeta.Name = "recycler-for-" + pv_name;
  pod.ObjectMeta.GenerateName.clear();
  if (pod.ObjectMeta.Namespace.empty()) pod.ObjectMeta.Namespace = "default";
  auto pods = client->CoreV1()->Pods(pod.ObjectMeta.Namespace);
  auto [created, err] = pods.Create(pod);
  if (!err.IsNull() && !machinery::api::errors::IsAlreadyExists(err)) {
    return base::Internal(fmt::format("unexpected error creating recycler pod:  {}", err.Text()));
  }
  auto remove = [&] {
    auto derr = pods.Delete(pod.ObjectMeta.Name, nullptr);
    if (!derr.IsNull() && !machinery::api::errors::IsNotFound(derr)) {
      base::LogError("failed to delete recycler pod {}/{}: {}", pod.ObjectMeta.Namespace, pod.ObjectMeta.Name,
                     derr.Text());
    }
  };
  const auto limit = std::chrono::seconds(pod.Spec.ActiveDeadlineSeconds.value_or(0) + 60);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_phase;
  while (true) {
    auto [got, gerr] = pods.Get(pod.ObjectMeta.Name, {});
    if (gerr.IsNull()) {
      if (got.Status.Phase != last_phase) {
        last_phase = got.Status.Phase;
        if (recorder) recorder("Normal", fmt::format("Recycler pod: {}", last_phase));
      }
      if (got.Status.Phase == "Succeeded") break;
      if (got.Status.Phase == "Failed") {
        remove();
        if (recorder) recorder("Warning", "Recycler pod: " + got.Status.Message);
        return base::Internal(fmt::format("pod failed, pod.Status.Message {}", got.Status.Message));
      }
    } else if (machinery::api::errors::IsNotFound(gerr)) {
      return base::Internal(fmt::format("recycler pod {} disappeared", pod.ObjectMeta.Name));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      remove();
      return base::DeadlineExceeded(
          fmt::format("recycler pod {} did not finish within {} s", pod.ObjectMeta.Name, limit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  remove();
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::util
