/*
 * Turns a parent and its template into pods on the API server, and supplies the pod and replica
 * set orderings, filters and template hash that go with this work. The create methods of the pod
 * control meet in one private Create, which builds the pod, sends it and records the outcome as an
 * event on the parent; the two that take an owner reference validate it first. Deletion records
 * its events in the same way, while the patch methods pass the client's error straight back. The
 * comparisons are chains of keys, each consulted when the ones before it tie.
 */
#include "pkg/controller/controller_utils.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "client/tools/cache/controller.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/ref.h"
#include "pkg/util/hash/hash.h"

namespace unicorv::pkg::controller {

namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace record = ::unicorv::client::tools::record;
using client::corvane::typed::kStrategicMergePatch;

// Takes finished text and does no formatting, so braces in a server's message stay as they are.
// The code is always kUnknown, which leaves callers only the text to tell these errors apart.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// The generate-name of a parent's pods: "<parent>-" when that is a valid
// name prefix, else the parent's name alone.
std::string PodsPrefix(const std::string& parent_name) {
  // The second argument asks for the rules of a prefix, under which a trailing dash is allowed.
  // "web" gives "web-"; "Web" has a capital letter, so "Web-" is refused and "Web" is returned
  // without a dash.
  std::string prefix = parent_name + "-";
  if (!machinery::api::validation::NameIsDNSSubdomain(prefix, true).empty()) return parent_name;
  return prefix;
}

}  // namespace

base::Result<std::string> CreatedByAnnotation(const Parent& parent) {
  ::unicorv::pkg::api::install::InstallDefault();
  auto ref = v1::GetReference(::unicorv::pkg::api::Scheme(), *parent.object);
  // The status code is kept and only the message gets a prefix, so callers can still act on the
  // code.
  if (!ref.ok()) return base::Status(ref.status().code(), "unable to get controller reference: " + ref.status().message());
  v1::SerializedReference sr;
  sr.Reference = *ref;
  // Built on the first call and shared by all later ones. It has to come after the install step
  // above, which sets up the API types the codec works with.
  static const auto codec = ::unicorv::pkg::api::Codecs().LegacyCodec({runtime::GroupVersion("", "v1")});
  auto text = runtime::Encode(*codec, runtime::Object::From(sr));
  if (!text.ok()) {
    return base::Status(text.status().code(), "unable to serialize controller reference: " + text.status().message());
  }
  return *text;
}

// Checks in a fixed order and reports the first failure. An empty Error converts to false and
// means success, which is what the callers test for.
Error ValidateControllerRef(const metav1::OwnerReference* ref) {
  if (ref == nullptr) return Errorf("controllerRef is nil");
  if (ref->APIVersion.empty()) return Errorf("controllerRef has empty APIVersion");
  if (ref->Kind.empty()) return Errorf("controllerRef has empty Kind");
  // A mark that is unset and one that is explicitly false are refused alike, here and in the next
  // check.
  if (!ref->Controller.value_or(false)) return Errorf("controllerRef.Controller is not set to true");
  if (!ref->BlockOwnerDeletion.value_or(false)) return Errorf("controllerRef.BlockOwnerDeletion is not set");
  return {};
}

namespace {

// The pod's labels: the template's.
std::map<std::string, std::string> PodsLabelSet(const v1::PodTemplateSpec& tmpl) { return tmpl.ObjectMeta.Labels; }

// The pod's annotations: the template's, with the created-by reference to
// the parent in place of any of the same key.
base::Result<std::map<std::string, std::string>> PodsAnnotationSet(const v1::PodTemplateSpec& tmpl,
                                                                    const Parent& parent) {
  std::map<std::string, std::string> out = tmpl.ObjectMeta.Annotations;
  UNICORV_ASSIGN_OR_RETURN(out[kCreatedByAnnotation], CreatedByAnnotation(parent));
  return out;
}

}  // namespace

base::Result<v1::Pod> GetPodFromTemplate(const v1::PodTemplateSpec& tmpl, const Parent& parent,
                                         const metav1::OwnerReference* ref) {
  // Every create path passes through this check before it touches the parent, so Create can
  // dereference both pointers later without a test of its own.
  if (parent.object == nullptr || parent.meta == nullptr) {
    return base::InvalidArgument("parentObject does not have ObjectMeta");
  }
  v1::Pod pod;
  pod.ObjectMeta.Labels = PodsLabelSet(tmpl);
  pod.ObjectMeta.Finalizers = tmpl.ObjectMeta.Finalizers;
  UNICORV_ASSIGN_OR_RETURN(pod.ObjectMeta.Annotations, PodsAnnotationSet(tmpl, parent));
  // Only the generate-name is set; the template's own name is not carried over, so the pods of one
  // parent do not collide on it.
  pod.ObjectMeta.GenerateName = PodsPrefix(parent.meta->Name);
  if (ref != nullptr) pod.ObjectMeta.OwnerReferences.push_back(*ref);
  // A copy, so Create can set the node name on the pod without changing the caller's template.
  pod.Spec = tmpl.Spec;
  return pod;
}

// Passes no owner reference, so nothing is validated and the pod starts without an owner; only the
// created-by annotation points back to the parent.
Error RealPodControl::CreatePods(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent) {
  return Create("", ns, tmpl, parent, nullptr);
}

Error RealPodControl::CreatePodsOnNode(const std::string& node, const std::string& ns,
                                       const v1::PodTemplateSpec& tmpl, const Parent& parent,
                                       const metav1::OwnerReference* ref) {
  // Runs before the pod is built or anything is sent. It also refuses null, so past this line the
  // reference exists.
  if (Error e = ValidateControllerRef(ref)) return e;
  return Create(node, ns, tmpl, parent, ref);
}

Error RealPodControl::CreatePodsWithControllerRef(const std::string& ns, const v1::PodTemplateSpec& tmpl,
                                                  const Parent& parent, const metav1::OwnerReference* ref) {
  if (Error e = ValidateControllerRef(ref)) return e;
  return Create("", ns, tmpl, parent, ref);
}

Error RealPodControl::Create(const std::string& node, const std::string& ns, const v1::PodTemplateSpec& tmpl,
                             const Parent& parent, const metav1::OwnerReference* ref) {
  auto pod = GetPodFromTemplate(tmpl, parent, ref);
  if (!pod.ok()) return Error(pod.status());
  // An empty node name means "no choice made" and leaves whatever node the template's spec holds.
  if (!node.empty()) pod->Spec.NodeName = node;
  // Checked before the request is sent, so this failure, like a failed template, returns without
  // an event on the parent.
  if (pod->ObjectMeta.Labels.empty()) return Errorf("unable to create pods, no labels");
  auto [created, err] = client_->CoreV1()->Pods(ns).Create(*pod);
  if (err) {
    recorder_->Eventf(*parent.object, record::kEventTypeWarning, kFailedCreatePodReason, "Error creating: {}",
                      err.Text());
    // Only the text of the client's error is carried on; its status code is replaced by kUnknown.
    return Errorf("unable to create pods: " + err.Text());
  }
  UNICORV_V(4)("Controller {} created pod {}", parent.meta->Name, created.ObjectMeta.Name);
  recorder_->Eventf(*parent.object, record::kEventTypeNormal, kSuccessfulCreatePodReason, "Created pod: {}",
                    created.ObjectMeta.Name);
  return {};
}

Error RealPodControl::DeletePod(const std::string& ns, const std::string& name, const Parent& parent) {
  // No pod is built from a template on this path, so the parent has to be checked here before the
  // log line and the events use it.
  if (parent.object == nullptr || parent.meta == nullptr) return Errorf("object does not have ObjectMeta");
  UNICORV_V(2)("Controller {} deleting pod {}/{}", parent.meta->Name, ns, name);
  // Any error counts as a failed deletion, one for a pod that is already gone included: it gives a
  // warning event and is returned.
  if (Error err = client_->CoreV1()->Pods(ns).Delete(name, nullptr)) {
    recorder_->Eventf(*parent.object, record::kEventTypeWarning, kFailedDeletePodReason, "Error deleting: {}",
                      err.Text());
    return Errorf("unable to delete pods: " + err.Text());
  }
  recorder_->Eventf(*parent.object, record::kEventTypeNormal, kSuccessfulDeletePodReason, "Deleted pod: {}", name);
  return {};
}

Error RealPodControl::PatchPod(const std::string& ns, const std::string& name, const std::string& patch) {
  // The patched object in the first half of the result is dropped. The error is returned
  // unwrapped, unlike in Create and DeletePod, so its code reaches the caller, which may need to
  // tell a pod that is gone from a refused patch. The two patch methods below do the same.
  return client_->CoreV1()->Pods(ns).Patch(name, kStrategicMergePatch, patch).second;
}

Error RealRSControl::PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) {
  return client_->ExtensionsV1beta1()->ReplicaSets(ns).Patch(name, kStrategicMergePatch, patch).second;
}

Error RealControllerRevisionControl::PatchControllerRevision(const std::string& ns, const std::string& name,
                                                             const std::string& patch) {
  return client_->AppsV1beta1()->ControllerRevisions(ns).Patch(name, kStrategicMergePatch, patch).second;
}

std::string PodKey(const v1::Pod& pod) { return pod.ObjectMeta.Namespace + "/" + pod.ObjectMeta.Name; }

bool IsPodActive(const v1::Pod& pod) {
  // A running pod with a deletion timestamp is inactive, whatever its phase says, because it is
  // already on its way out.
  return pod.Status.Phase != "Succeeded" && pod.Status.Phase != "Failed" && !pod.ObjectMeta.DeletionTimestamp;
}

std::vector<std::shared_ptr<const v1::Pod>> FilterActivePods(
    const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  std::vector<std::shared_ptr<const v1::Pod>> out;
  // Each pointer is dereferenced unchecked, so the list must hold no nulls, unlike the input of
  // FilterReplicaSets.
  for (const auto& p : pods) {
    if (IsPodActive(*p)) {
      out.push_back(p);
    } else {
      UNICORV_V(4)("Ignoring inactive pod {}/{} in state {}, deletion time {}", p->ObjectMeta.Namespace,
                   p->ObjectMeta.Name, p->Status.Phase,
                   p->ObjectMeta.DeletionTimestamp ? p->ObjectMeta.DeletionTimestamp->String() : "<nil>");
    }
  }
  return out;
}

namespace {

// A lower rank is deleted earlier. Every phase other than the two named gets 0, so "Pending" ties
// with "Succeeded", "Failed" and an empty phase.
int PhaseRank(const std::string& phase) {
  if (phase == "Unknown") return 1;
  if (phase == "Running") return 2;
  return 0;
}

// The last transition of the first true Ready condition; zero when not ready.
metav1::Time ReadyTime(const v1::Pod& pod) {
  for (const auto& c : pod.Status.Conditions) {
    if (c.Type == "Ready" && c.Status == "True") return c.LastTransitionTime;
  }
  return {};
}

int32_t MaxRestarts(const v1::Pod& pod) {
  int32_t m = 0;
  // Takes the highest count of any single container, not the sum: 3 and 2 give 3. A pod without
  // container statuses gives 0.
  for (const auto& s : pod.Status.ContainerStatuses) m = std::max(m, s.RestartCount);
  return m;
}

// Unset first, then the later one first.
bool LaterFirst(const metav1::Time& a, const metav1::Time& b) {
  // Decides only when exactly one time is unset. For 50 and 5 the next line asks whether 5 is
  // before 50, so the pod with 50 goes first; for ready times that is the one ready for less time.
  if (a.IsZero() != b.IsZero()) return a.IsZero();
  return b.Before(a);
}

}  // namespace

bool ActivePodsLess(const v1::Pod& a, const v1::Pod& b) {
  // Applies only when exactly one pod is unscheduled. Two pods on different nodes, or two without
  // a node, go on to the next key.
  if (a.Spec.NodeName != b.Spec.NodeName && (a.Spec.NodeName.empty() || b.Spec.NodeName.empty())) {
    return a.Spec.NodeName.empty();
  }
  if (int ra = PhaseRank(a.Status.Phase), rb = PhaseRank(b.Status.Phase); ra != rb) return ra < rb;
  bool ready_a = api::helper::IsPodReady(a), ready_b = api::helper::IsPodReady(b);
  if (ready_a != ready_b) return !ready_a;
  // Readiness is equal at this point, so testing one pod covers both. The transition times matter
  // only between two ready pods.
  if (ready_a) {
    metav1::Time ta = ReadyTime(a), tb = ReadyTime(b);
    if (!ta.Equal(tb)) return LaterFirst(ta, tb);
  }
  if (int32_t ca = MaxRestarts(a), cb = MaxRestarts(b); ca != cb) return ca > cb;
  const auto &ca = a.ObjectMeta.CreationTimestamp, &cb = b.ObjectMeta.CreationTimestamp;
  if (!ca.Equal(cb)) return LaterFirst(ca, cb);
  // A tie on every key must be false in both directions, or the comparison would not be a valid
  // order for sorting.
  return false;
}

void SortActivePods(std::vector<std::shared_ptr<const v1::Pod>>* pods) {
  // The stable sort leaves tied pods in the order they came in. Entries must not be null.
  std::stable_sort(pods->begin(), pods->end(),
                   [](const auto& a, const auto& b) { return ActivePodsLess(*a, *b); });
}

int32_t DesiredReplicas(const extensions::ReplicaSet& rs) { return rs.Spec.Replicas.value_or(1); }

bool ReplicaSetsByCreationTimestampLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b) {
  const auto &ta = a.ObjectMeta.CreationTimestamp, &tb = b.ObjectMeta.CreationTimestamp;
  // The name settles equal creation times, so the result does not depend on input order unless the
  // names are equal too.
  if (ta.Equal(tb)) return a.ObjectMeta.Name < b.ObjectMeta.Name;
  return ta.Before(tb);
}

bool ReplicaSetsBySizeOlderLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b) {
  if (DesiredReplicas(a) == DesiredReplicas(b)) return ReplicaSetsByCreationTimestampLess(a, b);
  return DesiredReplicas(a) > DesiredReplicas(b);
}

bool ReplicaSetsBySizeNewerLess(const extensions::ReplicaSet& a, const extensions::ReplicaSet& b) {
  // Swapping the arguments reverses the whole tie-break, the name included: of "a" and "b" with
  // the same size and creation time, "b" comes first.
  if (DesiredReplicas(a) == DesiredReplicas(b)) return ReplicaSetsByCreationTimestampLess(b, a);
  return DesiredReplicas(a) > DesiredReplicas(b);
}

std::vector<ReplicaSetRef> FilterReplicaSets(const std::vector<ReplicaSetRef>& in,
                                             const std::function<bool(const extensions::ReplicaSet&)>& keep) {
  std::vector<ReplicaSetRef> out;
  for (const auto& rs : in) {
    // Null entries are dropped before keep is called, so the predicate can rely on a real replica
    // set.
    if (rs && keep(*rs)) out.push_back(rs);
  }
  return out;
}

std::vector<ReplicaSetRef> FilterActiveReplicaSets(const std::vector<ReplicaSetRef>& in) {
  // A replica set with no count set is taken as wanting 1 and is therefore kept; an explicit 0 is
  // dropped.
  return FilterReplicaSets(in, [](const extensions::ReplicaSet& rs) { return DesiredReplicas(rs) > 0; });
}

bool WaitForCacheSync(const std::string& controller, std::stop_token stop,
                      const std::vector<std::function<bool()>>& checks) {
  return client::tools::cache::WaitForNamedCacheSync(controller, stop, checks);
}

uint32_t ComputeHash(const v1::PodTemplateSpec& tmpl, std::optional<int64_t> collision_count) {
  util::hash::Fnv32a h;
  util::hash::DeepHashObject(h, tmpl);
  // Tests whether a count was given, not whether it is nonzero. A count of 0 still feeds eight
  // zero bytes into the hash and so changes it, which keeps "no count" and 0 apart.
  if (collision_count) {
    uint64_t v = static_cast<uint64_t>(*collision_count);
    char bytes[8];
    // Takes the bytes out by shifting, lowest first, so the hash is the same whatever the
    // machine's byte order. A count of 258 gives 2, 1 and then six zeros.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    h.Write(std::string_view(bytes, 8));
  }
  return h.Sum32();
}

}  // namespace unicorv::pkg::controller
