// Rules shared by the workload versions that carry the same record shapes
// (extensions v1beta1 and apps v1beta1): the template-labels default, the
// scale status conversions and the field-label check.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "fmt/format.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/runtime/scheme.h"
#include "machinery/util/net/text.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

// With template labels, an absent selector selects them and an object
// without labels takes them. Label maps are plain maps, so an empty template
// map is treated as absent: it never yields a selector that selects every
// pod.
template <typename Obj>
void DefaultSelectorAndLabelsFromTemplate(Obj* obj) {
  const auto& labels = obj->Spec.Template.ObjectMeta.Labels;
  if (labels.empty()) return;
  if (!obj->Spec.Selector) {
    obj->Spec.Selector.emplace();
    obj->Spec.Selector->MatchLabels = labels;
  }
  if (obj->ObjectMeta.Labels.empty()) obj->ObjectMeta.Labels = labels;
}

// Internal to versioned: the label map only for a selector without
// expressions, the selector text whenever a selector is present.
template <typename VersionedStatus>
base::Status ConvertScaleStatusToVersioned(const extensions::ScaleStatus& in, VersionedStatus* out) {
  out->Replicas = in.Replicas;
  out->Selector.reset();
  out->TargetSelector.clear();
  if (!in.Selector) return base::OkStatus();
  if (in.Selector->MatchExpressions.empty() && !in.Selector->MatchLabels.empty()) {
    out->Selector = in.Selector->MatchLabels;
  }
  auto sel = machinery::apis::meta::v1::LabelSelectorAsSelector(&*in.Selector);
  if (!sel.ok()) return base::InvalidArgument(fmt::format("invalid label selector: {}", sel.status().message()));
  out->TargetSelector = sel->String();
  return base::OkStatus();
}

// Versioned to internal: the selector text wins over the label map.
template <typename VersionedStatus>
base::Status ConvertScaleStatusFromVersioned(const VersionedStatus& in, extensions::ScaleStatus* out) {
  out->Replicas = in.Replicas;
  out->Selector.reset();
  if (!in.TargetSelector.empty()) {
    auto parsed = machinery::apis::meta::v1::ParseToLabelSelector(in.TargetSelector);
    if (!parsed.ok()) {
      return base::InvalidArgument(fmt::format("failed to parse target selector: {}", parsed.status().message()));
    }
    out->Selector = std::move(*parsed);
  } else if (in.Selector) {
    out->Selector.emplace();
    out->Selector->MatchLabels = *in.Selector;
  }
  return base::OkStatus();
}

// The versioned forms hold optional counts and int-or-strings where the
// internal form holds plain ones. The scheme's converter does not pair
// values of different types by itself, so these pairings are registered:
// an absent value becomes the zero value, a plain one is always written.
inline void AddOptionalValueConversions(machinery::runtime::Scheme* s) {
  using machinery::conversion::Scope;
  s->AddConversionFunc<std::optional<int32_t>, int32_t>(
      [](const std::optional<int32_t>& in, int32_t& out, Scope&) {
        out = in.value_or(0);
        return base::OkStatus();
      });
  s->AddConversionFunc<int32_t, std::optional<int32_t>>(
      [](const int32_t& in, std::optional<int32_t>& out, Scope&) {
        out = in;
        return base::OkStatus();
      });
  s->AddConversionFunc<IntOrString, std::optional<IntOrString>>(
      [](const IntOrString& in, std::optional<IntOrString>& out, Scope&) {
        out = in;
        return base::OkStatus();
      });
}

// Accepts metadata.name and metadata.namespace, and extra when non-empty.
inline bool IsMetaFieldLabel(std::string_view label, std::string_view extra = {}) {
  return label == "metadata.name" || label == "metadata.namespace" || (!extra.empty() && label == extra);
}

}  // namespace unicorv::pkg::apis::extensions::v1beta1
