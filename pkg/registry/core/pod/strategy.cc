/*
 * Gives pods their create, update and delete rules and makes them selectable by field. The prepare
 * steps edit the incoming pod in place, and the validation steps return a list of errors; the
 * status variant swaps which half of the pod an update may change. For selection,
 * PodToSelectableFields feeds GetAttrs, which MatchPod combines with the caller's selectors. The
 * two strategy objects are the only state kept here, and they are const.
 */
#include "pkg/registry/core/pod/strategy.h"

#include <utility>

#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/pod.h"

namespace unicorv::pkg::registry::core::pod {

void PodStrategy::PrepareCreate(const registryrest::Context&, api::Pod& pod) const {
  // Whatever status the client sent is dropped first, so the phase and QoS class set below are not
  // overwritten.
  pod.Status = api::PodStatus{};
  pod.Status.Phase = "Pending";
  pod.Status.QOSClass = api::helper::GetPodQOS(pod);
}

void PodStrategy::PrepareUpdate(const registryrest::Context&, api::Pod& pod, api::Pod& old) const { pod.Status = old.Status; }

registryrest::FieldErrorList PodStrategy::ValidateNew(const registryrest::Context&, api::Pod& pod) const {
  return api::validation::ValidatePod(pod);
}

registryrest::FieldErrorList PodStrategy::ValidateChange(const registryrest::Context&, api::Pod& pod, api::Pod& old) const {
  // The new object is judged before the update check writes into it; two
  // arguments of one call have no set order.
  auto errs = api::validation::ValidatePod(pod);
  return corestore::Join(std::move(errs), api::validation::ValidatePodUpdate(pod, old));
}

// The chosen period travels back through `options`, overwriting what was requested. For a bound,
// running pod with 30 in its spec, a request of 10 gives 10 and no request gives 30.
bool PodStrategy::CheckGracefulDelete(const registryrest::Context&, machinery::runtime::Object& obj,
                                      metav1::DeleteOptions* options) const {
  if (options == nullptr) return false;
  const api::Pod& pod = corestore::Cast<api::Pod>(obj);
  int64_t period = 0;
  // Tests presence, not value: an explicit 0 stays 0 and does not fall through to the pod's own
  // period.
  if (options->GracePeriodSeconds) {
    period = *options->GracePeriodSeconds;
  } else if (pod.Spec.TerminationGracePeriodSeconds) {
    period = *pod.Spec.TerminationGracePeriodSeconds;
  }
  // These overrides come after the choice above, so they beat even an explicit request: asking for
  // 10 on an unbound pod still yields 0.
  if (pod.Spec.NodeName.empty()) period = 0;
  if (pod.Status.Phase == "Failed" || pod.Status.Phase == "Succeeded") period = 0;
  options->GracePeriodSeconds = period;
  return true;
}

// Replaces the base version without calling it, so the incoming status survives; the base would
// put the old one back.
void PodStatusStrategy::PrepareUpdate(const registryrest::Context&, api::Pod& pod, api::Pod& old) const {
  pod.Spec = old.Spec;
  pod.ObjectMeta.DeletionTimestamp.reset();
  pod.ObjectMeta.OwnerReferences = old.ObjectMeta.OwnerReferences;
}

registryrest::FieldErrorList PodStatusStrategy::ValidateChange(const registryrest::Context&, api::Pod& pod, api::Pod& old) const {
  return api::validation::ValidatePodStatusUpdate(pod, old);
}

std::shared_ptr<const PodStrategy> Strategy() {
  // Built once, on the first call, and thread-safe by the language's rules for local statics;
  // later calls share the same object.
  static const auto s = std::make_shared<const PodStrategy>();
  return s;
}

std::shared_ptr<const PodStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const PodStatusStrategy>();
  return s;
}

machinery::fields::Set PodToSelectableFields(const api::Pod& pod) {
  machinery::fields::Set set =
      server::registry::corestore::ObjectMetaFieldsSet(pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, true);
  // An unbound pod still carries spec.nodeName, with an empty value.
  machinery::fields::Set own{{"spec.nodeName", pod.Spec.NodeName},
                             {"spec.restartPolicy", pod.Spec.RestartPolicy},
                             {"status.phase", pod.Status.Phase}};
  return server::registry::generic::MergeFieldsSets(set, own);
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Pod>{
      "not a pod", true, [](const api::Pod& pod) { return PodToSelectableFields(pod); }});
}

server::storage::SelectionPredicate MatchPod(const machinery::labels::Selector& label,
                                             const machinery::fields::Selector& field) {
  return server::registry::corestore::Match(label, field, GetAttrs(), {kNodeNameIndex});
}

std::vector<server::storage::MatchValue> NodeNameTriggerFunc(machinery::runtime::Object& obj) {
  // Must use the same key as MatchPod, since that is the index name the predicate asks for.
  return {{kNodeNameIndex, corestore::Cast<api::Pod>(obj).Spec.NodeName}};
}

std::pair<std::shared_ptr<const api::Pod>, registryrest::Error> GetPod(const registryrest::Getter& getter, const registryrest::Context& ctx,
                                                               const std::string& name) {
  auto [obj, err] = getter.Get(ctx, name, {});
  if (err) return {nullptr, err};
  // A null object and one of another type both end up as null here and share the error below.
  const api::Pod* pod = obj ? obj->As<api::Pod>() : nullptr;
  // The failed cast's empty reference, as the message has always shown it.
  if (pod == nullptr) return {nullptr, base::Internal("Unexpected object type: (*Pod)(nil)")};
  // Shares ownership with `obj` while pointing at the pod, so the object lives as long as the
  // result and nothing is copied.
  return {std::shared_ptr<const api::Pod>(obj, pod), {}};
}

}  // namespace unicorv::pkg::registry::core::pod
