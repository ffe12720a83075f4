/*
 * Judges nodes on create and update, including the taints in the spec and the scheduling
 * annotations. Taints from the spec and from the annotation both end in validateNodeTaints, so one
 * set of rules holds for the two. An update is judged by elimination: ValidateNodeUpdate writes
 * the parts that may change into a private copy of the stored node, then refuses the update if the
 * copy and the new node still differ. A field is thus immutable unless a line there lets it
 * through.
 */
#include "pkg/api/validation/node.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "machinery/reflect/print.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/resources.h"
#include "pkg/api/validation/scheduling.h"
#include "base/strings/text.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NewPath;
using field::Required;

namespace {

// Points into the map, so the result holds only as long as the entry does; null means the key is
// absent.
const std::string* FindValue(const std::map<std::string, std::string>& a, std::string_view key) {
  auto it = a.find(std::string(key));
  return it == a.end() ? nullptr : &it->second;
}

using base::strings::Join;

std::string AddressLiteral(const NodeAddress& a) {
  return "api.NodeAddress{Type:" + field::Quote(a.Type) + ", Address:" + field::Quote(a.Address) + "}";
}

ErrorList validatePreferAvoidPodsEntry(const PreferAvoidPodsEntry& e, const Path& path) {
  const auto& controller = e.PodSignature.PodController;
  // Without this return the next test would read through an empty reference.
  if (!controller) return {Required(path.Child("PodSignature"), "")};
  // A reference without the flag is no controller reference.
  if (!controller->Controller || !*controller->Controller) {
    // The bad value is shown as false for a missing flag as well as for a false one.
    return {Invalid(path.Child("PodSignature", "PodController", "Controller"), false, "must point to a controller")};
  }
  return {};
}

// A full dump of a node for the refusal's log line, in the source form.
std::string Dump(const Node& n) { return machinery::reflect::SourceText(n); }

}  // namespace

ErrorList validateNodeTaints(const std::vector<Taint>& taints, const Path& path) {
  ErrorList errs;
  std::map<std::string, std::set<std::string>> seen;  // effect -> keys
  for (size_t i = 0; i < taints.size(); ++i) {
    const Taint& t = taints[i];
    Path tp = path.Index(static_cast<int64_t>(i));
    Append(errs, machinery::apis::meta::v1::validation::ValidateLabelName(t.Key, tp.Child("key")));
    if (Messages msgs = uv::IsValidLabelValue(t.Value); !msgs.empty()) {
      errs.push_back(Invalid(tp.Child("value"), t.Value, Join(msgs, ";")));
    }
    Append(errs, validateTaintEffect(t.Effect, false, tp.Child("effect")));
    // Only key and effect count, not the value: k1 with NoSchedule, k1 with NoExecute, then k1
    // with value v and NoSchedule makes the third a duplicate, since the NoSchedule set already
    // holds k1. Two taints with the same key and no effect clash as well, on top of their
    // missing-effect errors.
    if (!seen[t.Effect].insert(t.Key).second) {
      errs.push_back(field::Duplicate(tp, BadValue::Literal(TaintLiteral(t))));
      // Replaces the detail of the error just pushed, so this line must directly follow the push.
      errs.back().detail = "taints must be unique by key and effect pair";
    }
  }
  return errs;
}

ErrorList ValidateTaintsInNodeAnnotations(const std::map<std::string, std::string>& annotations, const Path& path) {
  auto taints = helper::GetTaintsFromNodeAnnotations(annotations);
  // A value that does not decode gives one error, with the annotation key as the bad value and the
  // decoder's message as the detail; no taint is then judged.
  if (!taints.ok()) return {Invalid(path, kTaintsAnnotationKey, taints.status().message())};
  if (taints->empty()) return {};
  return validateNodeTaints(*taints, path.Child(kTaintsAnnotationKey));
}

ErrorList ValidateAvoidPodsInNodeAnnotations(const std::map<std::string, std::string>& annotations, const Path& path) {
  auto avoid = helper::GetAvoidPodsFromNodeAnnotations(annotations);
  if (!avoid.ok()) {
    return {Invalid(path.Child("AvoidPods"), kPreferAvoidPodsAnnotationKey, avoid.status().message())};
  }
  ErrorList errs;
  for (size_t i = 0; i < avoid->PreferAvoidPods.size(); ++i) {
    Append(errs, validatePreferAvoidPodsEntry(avoid->PreferAvoidPods[i],
                                              path.Child(kPreferAvoidPodsAnnotationKey).Index(static_cast<int64_t>(i))));
  }
  return errs;
}

ErrorList ValidateNodeSpecificAnnotations(const std::map<std::string, std::string>& annotations, const Path& path) {
  ErrorList errs;
  // An empty value is treated like a missing annotation and is not decoded.
  if (const std::string* v = FindValue(annotations, kTaintsAnnotationKey); v && !v->empty()) {
    Append(errs, ValidateTaintsInNodeAnnotations(annotations, path));
  }
  if (const std::string* v = FindValue(annotations, kPreferAvoidPodsAnnotationKey); v && !v->empty()) {
    Append(errs, ValidateAvoidPodsInNodeAnnotations(annotations, path));
  }
  return errs;
}

ErrorList ValidateNode(const Node& node) {
  ErrorList errs = ValidateObjectMeta(node.ObjectMeta, false, ValidateNodeName, NewPath("metadata"));
  Append(errs, ValidateNodeSpecificAnnotations(node.ObjectMeta.Annotations, NewPath("metadata", "annotations")));
  if (!node.Spec.Taints.empty()) Append(errs, validateNodeTaints(node.Spec.Taints, NewPath("spec", "taints")));
  if (node.Spec.ExternalID.empty()) errs.push_back(Required(NewPath("spec", "externalID"), ""));
  return errs;
}

ErrorList ValidateNodeUpdate(Node& now, const Node& before) {
  // The comparison works on a private copy of the stored node.
  Node old = before;
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, old.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateNodeSpecificAnnotations(now.ObjectMeta.Annotations, NewPath("metadata", "annotations")));
  for (const auto& [name, q] : now.Status.Capacity) {
    Append(errs, ValidateResourceQuantityValue(name, q, NewPath("status", "capacity").Child(name)));
  }
  for (const auto& [name, q] : now.Status.Allocatable) {
    Append(errs, ValidateResourceQuantityValue(name, q, NewPath("status", "allocatable").Child(name)));
  }
  std::set<std::pair<std::string, std::string>> addresses;
  for (size_t i = 0; i < now.Status.Addresses.size(); ++i) {
    const NodeAddress& a = now.Status.Addresses[i];
    if (!addresses.insert({a.Type, a.Address}).second) {
      errs.push_back(field::Duplicate(NewPath("status", "addresses").Index(static_cast<int64_t>(i)),
                                      BadValue::Literal(AddressLiteral(a))));
    }
  }
  // From empty, the copy takes the new CIDR so that the comparison below lets it pass. Otherwise
  // the copy keeps its own, so a changed CIDR gives this error and the general one at the end.
  if (old.Spec.PodCIDR.empty()) {
    old.Spec.PodCIDR = now.Spec.PodCIDR;
  } else if (now.Spec.PodCIDR != old.Spec.PodCIDR) {
    errs.push_back(Forbidden(NewPath("spec", "podCIDR"), "node updates may not change podCIDR except from \"\" to valid"));
  }
  // A decoded request may carry its type information; the stored node not.
  old.TypeMeta = now.TypeMeta;
  // Taken over only after ValidateObjectMetaUpdate has compared the two sides; metadata changes
  // have been judged by now and must not fail the comparison below.
  old.ObjectMeta = now.ObjectMeta;
  old.Status = now.Status;
  old.Spec.Unschedulable = now.Spec.Unschedulable;
  if (!now.Spec.Taints.empty()) Append(errs, validateNodeTaints(now.Spec.Taints, NewPath("spec", "taints")));
  old.Spec.Taints = now.Spec.Taints;
  // A difference that is left lies in a field no line above let through, such as ProviderID. A
  // field newly added to Node is therefore refused on update by default, provided its equality
  // operator covers it.
  if (!(old == now)) {
    UNICORV_V(4)("Update failed validation {} vs {}", Dump(old), Dump(now));
    errs.push_back(Forbidden(NewPath(""), "node updates may only change labels, taints or capacity"));
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
