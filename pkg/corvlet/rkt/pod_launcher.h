// Starting pods: a pod is prepared ("prepare" with its manifest), its unit
// file written and its transient service started ("run-prepared"), its
// network set up first and its post-start hooks run after; SyncPod starts
// a pod anew when it must restart.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/manifest_builder.h"
#include "pkg/corvlet/rkt/pod_lifecycle.h"
#include "pkg/corvlet/rkt/pod_network.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {

class PodLauncher {
 public:
  PodLauncher(Core& core, UnitFiles& units, PodNetwork& network, ManifestBuilder& manifests, PodLifecycle& life)
      : core_(core), units_(units), network_(network), manifests_(manifests), life_(life) {}

  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status,
                                   const container::PodStatus& status, const std::vector<v1::Secret>& pull_secrets,
                                   client::util::flowcontrol::Backoff& backoff);
  base::Status RunPod(const v1::Pod& pod, const std::vector<v1::Secret>& pull_secrets);
  struct Prepared {
    std::string unit;
    container::Pod pod;
  };
  base::Result<Prepared> PreparePod(const v1::Pod& pod, const std::string& pod_ip,
                                    const std::vector<v1::Secret>& pull_secrets, const std::string& netns);
  base::Result<std::string> GenerateRunCommand(const v1::Pod& pod, const std::string& uuid, const std::string& netns);
  base::Status CreateHostPathVolumes(const v1::Pod& pod);
  // "prepare" of the manifest file, with the stage1 image of the manifest's
  // override annotation, else the configured one, else none.
  std::vector<std::string> PreparePodArgs(const std::string& manifest, const std::string& file) const;
  // The label of the data directory with the options' non-empty fields.
  base::Result<std::string> GetSelinuxContext(const v1::SELinuxOptions& options) const;

 private:
  Core& core_;
  UnitFiles& units_;
  PodNetwork& network_;
  ManifestBuilder& manifests_;
  PodLifecycle& life_;
};

}  // namespace unicorv::pkg::corvlet::rkt
