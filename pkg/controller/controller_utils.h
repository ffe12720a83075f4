// The shared library of the workload controllers: pod control (create pods
// from a template for a parent, delete and patch them, with an event on the
// parent for each), the patch seams of replica sets and controller
// revisions, the deletion order of pods and the orderings and filters of
// replica sets, the template hash, and the start-up cache wait.
//
// Thread safety: everything here is stateless or holds only thread-safe
// clients and recorders; use from any number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::pkg::controller {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace v1 = ::unicorv::pkg::api::v1;
namespace extensions = ::unicorv::pkg::apis::extensions::v1beta1;
using Error = ::unicorv::machinery::util::errors::Error;

// The annotation on every pod a controller creates: the parent's reference.
inline constexpr char kCreatedByAnnotation[] = "corvane.internal/created-by";

inline constexpr char kFailedCreatePodReason[] = "FailedCreate";
inline constexpr char kSuccessfulCreatePodReason[] = "SuccessfulCreate";
inline constexpr char kFailedDeletePodReason[] = "FailedDelete";
inline constexpr char kSuccessfulDeletePodReason[] = "SuccessfulDelete";

// A parent object: its record as an API object (its type information set,
// so references and events name its kind and version) and its metadata.
struct Parent {
  const machinery::runtime::Object* object = nullptr;
  const metav1::ObjectMeta* meta = nullptr;
};

class PodControlInterface {
 public:
  virtual ~PodControlInterface() = default;
  virtual Error CreatePods(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent) = 0;
  virtual Error CreatePodsOnNode(const std::string& node, const std::string& ns, const v1::PodTemplateSpec& tmpl,
                                 const Parent& parent, const metav1::OwnerReference* ref) = 0;
  virtual Error CreatePodsWithControllerRef(const std::string& ns, const v1::PodTemplateSpec& tmpl,
                                            const Parent& parent, const metav1::OwnerReference* ref) = 0;
  virtual Error DeletePod(const std::string& ns, const std::string& name, const Parent& parent) = 0;
  virtual Error PatchPod(const std::string& ns, const std::string& name, const std::string& patch) = 0;
};

// Pod control through the API server, recording events on the parent.
class RealPodControl final : public PodControlInterface {
 public:
  RealPodControl(std::shared_ptr<client::corvane::Clientset> client,
                 std::shared_ptr<client::tools::record::EventRecorder> recorder)
      : client_(std::move(client)), recorder_(std::move(recorder)) {}
  Error CreatePods(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent) override;
  Error CreatePodsOnNode(const std::string& node, const std::string& ns, const v1::PodTemplateSpec& tmpl,
                         const Parent& parent, const metav1::OwnerReference* ref) override;
  Error CreatePodsWithControllerRef(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent,
                                    const metav1::OwnerReference* ref) override;
  Error DeletePod(const std::string& ns, const std::string& name, const Parent& parent) override;
  Error PatchPod(const std::string& ns, const std::string& name, const std::string& patch) override;

 private:
  Error Create(const std::string& node, const std::string& ns, const v1::PodTemplateSpec& tmpl,
               const Parent& parent, const metav1::OwnerReference* ref);
  std::shared_ptr<client::corvane::Clientset> client_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
};

class RSControlInterface {
 public:
  virtual ~RSControlInterface() = default;
  virtual Error PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) = 0;
};
class RealRSControl final : public RSControlInterface {
 public:
  explicit RealRSControl(std::shared_ptr<client::corvane::Clientset> client) : client_(std::move(client)) {}
  Error PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) override;

 private:
  std::shared_ptr<client::corvane::Clientset> client_;
};

class ControllerRevisionControlInterface {
 public:
  virtual ~ControllerRevisionControlInterface() = default;
  virtual Error PatchControllerRevision(const std::string& ns, const std::string& name,
                                        const std::string& patch) = 0;
};
class RealControllerRevisionControl final : public ControllerRevisionControlInterface {
 public:
  explicit RealControllerRevisionControl(std::shared_ptr<client::corvane::Clientset> client)
      : client_(std::move(client)) {}
  Error PatchControllerRevision(const std::string& ns, const std::string& name, const std::string& patch) override;

 private:
  std::shared_ptr<client::corvane::Clientset> client_;
};

// Refuses a reference that is absent, lacks its version or kind, or is not
// marked as controller and blocking owner deletion.
Error ValidateControllerRef(const metav1::OwnerReference* ref);

// The pod `tmpl` makes for `parent`: the template's labels, finalizers and
// annotations plus the created-by reference, "<parent>-" as generate-name
// (the bare name when that is no valid prefix), `ref` as its only owner
// reference, and a copy of the template's spec.
base::Result<v1::Pod> GetPodFromTemplate(const v1::PodTemplateSpec& tmpl, const Parent& parent,
                                         const metav1::OwnerReference* ref);

// The created-by annotation's text for `parent`: its reference as a
// serialized reference of the core group's version "v1".
base::Result<std::string> CreatedByAnnotation(const Parent& parent);

// "namespace/name".
std::string PodKey(const v1::Pod& pod);

bool IsPodActive(const v1::Pod& pod);
// The active pods (phase neither Succeeded nor Failed, no deletion
// timestamp), in their order.
std::vector<std::shared_ptr<const v1::Pod>> FilterActivePods(const std::vector<std::shared_ptr<const v1::Pod>>& pods);

// The deletion order: true when `a` should go before `b` (unscheduled,
// pending, not ready, ready for less time, more restarts, newer).
bool ActivePodsLess(const v1::Pod& a, const v1::Pod& b);
void SortActivePods(std::vector<std::shared_ptr<const v1::Pod>>* pods);

using ReplicaSetRef = std::shared_ptr<const extensions::ReplicaSet>;
// Older first, then by name.
bool ReplicaSetsByCreationTimestampLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b);
// Larger first; equal sizes older first.
bool ReplicaSetsBySizeOlderLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b);
// Larger first; equal sizes newer first.
bool ReplicaSetsBySizeNewerLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b);
template <typename Less>
void SortReplicaSets(std::vector<ReplicaSetRef>* v, Less less) {
  std::stable_sort(v->begin(), v->end(), [&](const ReplicaSetRef& a, const ReplicaSetRef& b) { return less(*a, *b); });
}
// The desired count; a replica set without one counts as 1, the API's default.
int32_t DesiredReplicas(const extensions::ReplicaSet& rs);
std::vector<ReplicaSetRef> FilterReplicaSets(const std::vector<ReplicaSetRef>& in,
                                             const std::function<bool(const extensions::ReplicaSet&)>& keep);
// Present and wanting more than zero replicas.
std::vector<ReplicaSetRef> FilterActiveReplicaSets(const std::vector<ReplicaSetRef>& in);

// Waits for every check; false (and the error handled) when `stop` comes first.
bool WaitForCacheSync(const std::string& controller, std::stop_token stop,
                      const std::vector<std::function<bool()>>& checks);

// FNV-1a over the template's deep dump and, when given, the collision count's
// eight little-endian bytes.
uint32_t ComputeHash(const v1::PodTemplateSpec& tmpl, std::optional<int64_t> collision_count);

}  // namespace unicorv::pkg::controller
