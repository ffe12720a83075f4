// Conversions between the v1 and the internal core records where the two
// forms differ, the fast path the scheme tries first, and the field-label
// conversions of field selectors.
//
// Every conversion reads its source without changing it and writes the
// destination only when it succeeds: on error the destination is left as it
// was. Records that are the same type in both forms convert by copy.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "machinery/conversion/converter.h"
#include "machinery/runtime/scheme.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

base::Status Convert_api_PodSecurityContext_To_v1_PodSecurityContext(const api::PodSecurityContext& in,
                                                                     v1::PodSecurityContext* out);
base::Status Convert_v1_PodSecurityContext_To_api_PodSecurityContext(const v1::PodSecurityContext& in,
                                                                     api::PodSecurityContext* out);
// The deprecated service account member follows ServiceAccountName; the
// host namespace flags move between the spec and its security context. An
// internal spec converted from v1 always has a security context.
base::Status Convert_api_PodSpec_To_v1_PodSpec(const api::PodSpec& in, v1::PodSpec* out);
base::Status Convert_v1_PodSpec_To_api_PodSpec(const v1::PodSpec& in, api::PodSpec* out);
// Init containers and their statuses are also written into (and read back
// from) the alpha and beta init-container annotations.
base::Status Convert_api_Pod_To_v1_Pod(const api::Pod& in, v1::Pod* out);
base::Status Convert_v1_Pod_To_api_Pod(const v1::Pod& in, api::Pod* out);
base::Status Convert_api_PodList_To_v1_PodList(const api::PodList& in, v1::PodList* out);
base::Status Convert_v1_PodList_To_api_PodList(const v1::PodList& in, api::PodList* out);
base::Status Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec(const api::PodTemplateSpec& in,
                                                               v1::PodTemplateSpec* out);
base::Status Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec(const v1::PodTemplateSpec& in,
                                                               api::PodTemplateSpec* out);
base::Status Convert_api_PodTemplate_To_v1_PodTemplate(const api::PodTemplate& in, v1::PodTemplate* out);
base::Status Convert_v1_PodTemplate_To_api_PodTemplate(const v1::PodTemplate& in, api::PodTemplate* out);
base::Status Convert_api_PodTemplateList_To_v1_PodTemplateList(const api::PodTemplateList& in,
                                                               v1::PodTemplateList* out);
base::Status Convert_v1_PodTemplateList_To_api_PodTemplateList(const v1::PodTemplateList& in,
                                                               api::PodTemplateList* out);
base::Status Convert_api_PodStatusResult_To_v1_PodStatusResult(const api::PodStatusResult& in,
                                                               v1::PodStatusResult* out);
base::Status Convert_v1_PodStatusResult_To_api_PodStatusResult(const v1::PodStatusResult& in,
                                                               api::PodStatusResult* out);
// An absent v1 replica count leaves the destination's count unchanged.
base::Status Convert_api_ReplicationControllerSpec_To_v1_ReplicationControllerSpec(
    const api::ReplicationControllerSpec& in, v1::ReplicationControllerSpec* out);
base::Status Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec(
    const v1::ReplicationControllerSpec& in, api::ReplicationControllerSpec* out);
base::Status Convert_api_ReplicationController_To_v1_ReplicationController(const api::ReplicationController& in,
                                                                           v1::ReplicationController* out);
base::Status Convert_v1_ReplicationController_To_api_ReplicationController(const v1::ReplicationController& in,
                                                                           api::ReplicationController* out);
base::Status Convert_api_ReplicationControllerList_To_v1_ReplicationControllerList(
    const api::ReplicationControllerList& in, v1::ReplicationControllerList* out);
base::Status Convert_v1_ReplicationControllerList_To_api_ReplicationControllerList(
    const v1::ReplicationControllerList& in, api::ReplicationControllerList* out);
// String data is folded into data, replacing an entry of the same key.
base::Status Convert_v1_Secret_To_api_Secret(const v1::Secret& in, api::Secret* out);
base::Status Convert_api_Secret_To_v1_Secret(const api::Secret& in, v1::Secret* out);
base::Status Convert_v1_SecretList_To_api_SecretList(const v1::SecretList& in, api::SecretList* out);
base::Status Convert_api_SecretList_To_v1_SecretList(const api::SecretList& in, v1::SecretList* out);
// Entries are copied into the destination, replacing those of the same name.
base::Status Convert_v1_ResourceList_To_api_ResourceList(const ResourceList& in, ResourceList* out);

// Nodes are one record in both forms: the conversion is a copy.
inline base::Status Convert_api_Node_To_v1_Node(const api::Node& in, v1::Node* out) {
  *out = in;
  return base::OkStatus();
}

// Records the conversions above and the field-label conversions of "v1".
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);
// Appends the generic function that converts the common kinds directly.
base::Status AddFastPathConversionFuncs(machinery::runtime::Scheme* scheme);

// Field-label conversions (label, value) -> (label, value) of version "v1".
using LabelValue = std::pair<std::string, std::string>;
base::Result<LabelValue> PodFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> NodeFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> ReplicationControllerFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> PersistentVolumeFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> EventFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> NamespaceFieldLabel(std::string_view label, std::string_view value);
base::Result<LabelValue> SecretFieldLabel(std::string_view label, std::string_view value);
// Name and namespace only, for the kind given.
base::Result<LabelValue> MetaFieldLabel(std::string_view kind, std::string_view label, std::string_view value);
base::Status AddFieldLabelConversionsForEvent(machinery::runtime::Scheme* scheme);
base::Status AddFieldLabelConversionsForNamespace(machinery::runtime::Scheme* scheme);
base::Status AddFieldLabelConversionsForSecret(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::api::v1
