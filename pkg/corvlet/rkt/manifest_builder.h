// The app-container pod manifest of a cluster pod: one app per container,
// its image pulled first, with volumes, mounts, ports and annotations, and
// for a pod on the host network copies of the host's hosts and resolv.conf
// files (the pod's DNS options go on its run command, not here).
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/image_store.h"
#include "pkg/corvlet/rkt/pod_lister.h"

namespace unicorv::pkg::corvlet::rkt {

// The agent's pod of the prepared app-container pod `uuid`: the pod's UID,
// name and namespace, and one container per spec container in order (its
// ID the UUID and its app name, the name in app-container form as the pod
// listing reads it back; its name, image and legacy hash). No state and no
// sandboxes. Fails only on a container name that has no app-container form.
base::Result<container::Pod> ApiPodToRuntimePod(const std::string& uuid, const v1::Pod& pod);

class ManifestBuilder {
 public:
  // `puller` pulls through the runtime's images; all outlive the builder.
  ManifestBuilder(Core& core, PodLister& pods, ImageStore& images, images::ImageManager& puller)
      : core_(core), pods_(pods), images_(images), puller_(puller) {}

  // The manifest as JSON.
  base::Result<std::string> MakePodManifest(const v1::Pod& pod, const std::string& pod_ip,
                                            const std::vector<v1::Secret>& pull_secrets);

 private:
  base::Status NewAppcRuntimeApp(const v1::Pod& pod, const std::string& pod_ip, const v1::Container& c,
                                 bool custom_stage1, const std::vector<v1::Secret>& pull_secrets, void* manifest);

  Core& core_;
  PodLister& pods_;
  ImageStore& images_;
  images::ImageManager& puller_;
};

}  // namespace unicorv::pkg::corvlet::rkt
