// Pods, pod specs, pod templates, replication controllers, bindings and log
// options, on create, update and status update.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidatePod(const Pod& pod);
ErrorList ValidatePodSpec(const PodSpec& spec, const Path& path);
ErrorList ValidatePodSecurityContext(const Box<PodSecurityContext>& sc, const PodSpec& spec,
                                     const Path& spec_path, const Path& path);
ErrorList ValidateHostAliases(const std::vector<HostAlias>& aliases, const Path& path);

// A container list may not grow or shrink, and every image must be set and
// free of surrounding white space. Sets `stop` when the lengths differ, after
// which no further update rule runs; other container changes are left to the
// caller's comparison of the whole spec.
ErrorList ValidateContainerUpdates(const std::vector<Container>& now, const std::vector<Container>& before, bool& stop,
                                   const Path& path);
// Writes into both metadata records (the metadata repair step).
ErrorList ValidatePodUpdate(Pod& now, Pod& before);
// Replaces the new pod's spec with the stored one.
ErrorList ValidatePodStatusUpdate(Pod& now, Pod& before);
ErrorList ValidatePodBinding(const Binding& binding);
ErrorList ValidatePodTemplate(const PodTemplate& tmpl);
ErrorList ValidatePodTemplateUpdate(PodTemplate& now, PodTemplate& before);
ErrorList ValidatePodLogOptions(const PodLogOptions& opts);

ErrorList ValidatePodTemplateSpec(const PodTemplateSpec& spec, const Path& path);
ErrorList ValidateReadOnlyPersistentDisks(const std::vector<Volume>& volumes, const Path& path);
ErrorList ValidateReplicationController(const ReplicationController& rc);
ErrorList ValidateReplicationControllerUpdate(ReplicationController& now, ReplicationController& before);
ErrorList ValidateReplicationControllerStatusUpdate(ReplicationController& now, ReplicationController& before);
ErrorList ValidateReplicationControllerSpec(const ReplicationControllerSpec& spec, const Path& path);
ErrorList ValidateReplicationControllerStatus(const ReplicationControllerStatus& status, const Path& path);
ErrorList ValidateNonEmptySelector(const std::map<std::string, std::string>& selector, const Path& path);
ErrorList ValidatePodTemplateSpecForRC(const std::optional<PodTemplateSpec>& tmpl,
                                       const std::map<std::string, std::string>& selector, int32_t replicas,
                                       const Path& path);

}  // namespace unicorv::pkg::api::validation
