/*
 * These functions convert replication controllers to replica sets and back, one function each for
 * the object, its spec and its status. The object functions hand their spec and status functions
 * to a shared template, which runs them on a copy of the destination. The status functions share a
 * second template, since the counters have the same names on both sides.
 */
#include "pkg/api/v1/replica_set_conversion.h"

#include "machinery/apis/meta/v1/register.h"
#include "pkg/api/v1/conversion.h"

namespace unicorv::pkg::api::v1 {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

// The object's metadata, then its spec and status through `spec` and
// `status`; `out` is written only when both succeed.
template <typename In, typename Out, typename SpecFn, typename StatusFn>
base::Status ConvertObject(const In& in, Out* out, SpecFn spec, StatusFn status) {
  // Starting from the destination keeps what no step writes, such as its TypeMeta, and a failing
  // step leaves the caller's object as it was.
  Out o = *out;
  o.ObjectMeta = in.ObjectMeta;
  UNICORV_RETURN_IF_ERROR(spec(in.Spec, &o.Spec));
  UNICORV_RETURN_IF_ERROR(status(in.Status, &o.Status));
  *out = std::move(o);
  return base::OkStatus();
}

// The five counters, which both status records carry under one name.
template <typename In, typename Out>
base::Status CopyCounters(const In& in, Out* out) {
  // Written straight to the destination because no step here can fail; the Status result lets
  // callers pass it to ConvertObject.
  out->Replicas = in.Replicas;
  out->FullyLabeledReplicas = in.FullyLabeledReplicas;
  out->ReadyReplicas = in.ReadyReplicas;
  out->AvailableReplicas = in.AvailableReplicas;
  out->ObservedGeneration = in.ObservedGeneration;
  return base::OkStatus();
}

}  // namespace

base::Status Convert_v1_ReplicationController_to_extensions_ReplicaSet(const v1::ReplicationController& in,
                                                                       extensions::ReplicaSet* out) {
  return ConvertObject(in, out, Convert_v1_ReplicationControllerSpec_to_extensions_ReplicaSetSpec,
                       Convert_v1_ReplicationControllerStatus_to_extensions_ReplicaSetStatus);
}

base::Status Convert_v1_ReplicationControllerSpec_to_extensions_ReplicaSetSpec(const v1::ReplicationControllerSpec& in,
                                                                               extensions::ReplicaSetSpec* out) {
  extensions::ReplicaSetSpec o = *out;
  // A missing count leaves the destination's own count in place, while a given 0 is copied as 0.
  if (in.Replicas) o.Replicas = *in.Replicas;
  // An empty selector map is no selector: the v1 form cannot tell it from
  // an absent one.
  if (!in.Selector.empty()) {
    o.Selector.emplace();
    metav1::Convert_map_to_unversioned_LabelSelector(in.Selector, &*o.Selector);
  }
  if (in.Template) {
    UNICORV_RETURN_IF_ERROR(Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec(*in.Template, &o.Template));
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_ReplicationControllerStatus_to_extensions_ReplicaSetStatus(
    const api::ReplicationControllerStatus& in, extensions::ReplicaSetStatus* out) {
  return CopyCounters(in, out);
}

base::Status Convert_extensions_ReplicaSet_to_v1_ReplicationController(const extensions::ReplicaSet& in,
                                                                       v1::ReplicationController* out) {
  return ConvertObject(in, out, Convert_extensions_ReplicaSetSpec_to_v1_ReplicationControllerSpec,
                       Convert_extensions_ReplicaSetStatus_to_v1_ReplicationControllerStatus);
}

base::Status Convert_extensions_ReplicaSetSpec_to_v1_ReplicationControllerSpec(const extensions::ReplicaSetSpec& in,
                                                                               v1::ReplicationControllerSpec* out) {
  v1::ReplicationControllerSpec o = *out;
  o.Replicas = in.Replicas;
  o.MinReadySeconds = in.MinReadySeconds;
  // The selector's result is held back until the template has been converted, so if both fail the
  // caller gets the template's error.
  base::Status selector;
  if (in.Selector) selector = metav1::Convert_unversioned_LabelSelector_to_map(*in.Selector, &o.Selector);
  // The template is optional on the v1 side only, so a controller made here has one even when the
  // replica set's template is blank; emplace also drops an earlier one.
  o.Template.emplace();
  UNICORV_RETURN_IF_ERROR(Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec(in.Template, &*o.Template));
  UNICORV_RETURN_IF_ERROR(selector);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_extensions_ReplicaSetStatus_to_v1_ReplicationControllerStatus(
    const extensions::ReplicaSetStatus& in, api::ReplicationControllerStatus* out) {
  return CopyCounters(in, out);
}

}  // namespace unicorv::pkg::api::v1
