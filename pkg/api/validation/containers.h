// Containers and init containers: names, images, ports, environment, mounts,
// probes, hooks, pull policy, resources, security context, host-port clashes.
#pragma once

#include <string_view>

#include "machinery/util/intstr/intstr.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

// A port number (1-65535) or an IANA-style port name.
ErrorList ValidatePortNumOrName(const machinery::util::intstr::IntOrString& port, const Path& path);
ErrorList validatePullPolicy(std::string_view policy, const Path& path);

}  // namespace unicorv::pkg::api::validation

#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::api::validation {

ErrorList validateContainers(const std::vector<Container>& containers, const StringSet& volumes, const Path& path);
ErrorList validateInitContainers(const std::vector<Container>& init, const std::vector<Container>& containers,
                                 const StringSet& volumes, const Path& path);
ErrorList validateContainerPorts(const std::vector<ContainerPort>& ports, const Path& path);
ErrorList ValidateVolumeMounts(const std::vector<VolumeMount>& mounts, const StringSet& volumes, const Path& path);
ErrorList validateProbe(const Box<Probe>& probe, const Path& path);
ErrorList validateHandler(const Handler& handler, const Path& path);
ErrorList validateLifecycle(const Lifecycle& lifecycle, const Path& path);
ErrorList ValidateSecurityContext(const Box<SecurityContext>& sc, const Path& path);
// Host ports clash on the same protocol, host IP and port; an empty host IP
// and "0.0.0.0" both mean every address and count as the same.
ErrorList checkHostPortConflicts(const std::vector<Container>& containers, const Path& path);
// Extends `seen` (owned by the caller) with the host-port keys of the list.
ErrorList AccumulateUniqueHostPorts(const std::vector<Container>& containers, StringSet& seen, const Path& path);

}  // namespace unicorv::pkg::api::validation
