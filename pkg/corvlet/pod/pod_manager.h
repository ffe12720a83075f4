// The agent's record of the pods it should run: indexed by UID and by full
// name, mirror pods apart from the pods they mirror, with the translation
// between a mirror pod's UID and its static pod's.
//
// Thread safety: one reader/writer lock; the mirror client's API calls are
// made without it. Lock order: the status manager's lock before this one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/corvlet/pod/mirror_client.h"

namespace unicorv::pkg::corvlet::pod {

using PodPtr = std::shared_ptr<v1::Pod>;

// `pods` oldest first, by creation time to the nanosecond; pods created at
// the same moment keep their order. The agent handles the pods of one
// update in this order, so that the older ones are admitted first.
std::vector<PodPtr> ByCreationTime(std::vector<PodPtr> pods);

// Told about every pod recorded and removed (the secret and config map
// managers' caches).
class PodRegistrar {
 public:
  virtual ~PodRegistrar() = default;
  virtual void RegisterPod(const v1::Pod& pod) = 0;
  virtual void UnregisterPod(const v1::Pod& pod) = 0;
};

class Manager {
 public:
  // `registrars` may be empty.
  explicit Manager(std::shared_ptr<MirrorClient> mirror, std::vector<std::shared_ptr<PodRegistrar>> registrars = {});

  void SetPods(const std::vector<PodPtr>& pods);
  void AddPod(const PodPtr& pod) { UpdatePod(pod); }
  void UpdatePod(const PodPtr& pod);
  void DeletePod(const PodPtr& pod);

  std::vector<PodPtr> GetPods() const;
  std::pair<std::vector<PodPtr>, std::vector<PodPtr>> GetPodsAndMirrorPods() const;
  PodPtr GetPodByUID(const std::string& uid) const;
  PodPtr GetPodByName(const std::string& ns, const std::string& name) const;
  PodPtr GetPodByFullName(const std::string& full_name) const;
  PodPtr GetMirrorPodByPod(const v1::Pod& pod) const;
  PodPtr GetPodByMirrorPod(const v1::Pod& mirror) const;
  // A mirror pod's UID becomes its static pod's; others come back as given.
  std::string TranslatePodUID(const std::string& uid) const;
  // pod-to-mirror (a static pod without mirror maps to "") and mirror-to-pod.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> GetUIDTranslations() const;
  static bool IsMirrorPodOf(const v1::Pod& mirror, const v1::Pod& pod);
  // Deletes every mirror pod whose static pod is not recorded.
  void DeleteOrphanedMirrorPods();

  base::Status CreateMirrorPod(const v1::Pod& pod) { return mirror_->CreateMirrorPod(pod); }
  base::Status DeleteMirrorPod(const std::string& full_name, const std::string& uid) {
    return mirror_->DeleteMirrorPod(full_name, uid);
  }

 private:
  void UpdatePodsInternal(const std::vector<PodPtr>& pods) REQUIRES(mu_);

  std::shared_ptr<MirrorClient> mirror_;
  std::vector<std::shared_ptr<PodRegistrar>> registrars_;
  mutable base::SharedMutex mu_;
  std::map<std::string, PodPtr> pod_by_uid_ GUARDED_BY(mu_);
  std::map<std::string, PodPtr> mirror_pod_by_uid_ GUARDED_BY(mu_);
  std::map<std::string, PodPtr> pod_by_full_name_ GUARDED_BY(mu_);
  std::map<std::string, PodPtr> mirror_pod_by_full_name_ GUARDED_BY(mu_);
  std::map<std::string, std::string> translation_by_uid_ GUARDED_BY(mu_);  // mirror UID -> static UID
};

}  // namespace unicorv::pkg::corvlet::pod
