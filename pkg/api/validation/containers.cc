/*
 * Validates the container lists of a pod and what hangs off each container. validateContainers
 * drives the work: it walks the list, passes each part to its own check with the field path
 * extended to match, and compares host ports once the walk is done. validateInitContainers runs
 * those same checks first, then adds the rules for init containers. Errors are gathered rather
 * than stopping at the first, and their order follows the order of the calls.
 */
#include "pkg/api/validation/containers.h"

#include <string>

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Invalid;
using field::NotSupported;
using field::Required;
using machinery::util::intstr::IntOrString;
using machinery::util::intstr::Type;

// The port's type tag picks the rule: the number 8080 is checked as a port number, the string
// "http" as a port name. Each message from the rule becomes an error of its own.
ErrorList ValidatePortNumOrName(const IntOrString& port, const Path& path) {
  ErrorList errs;
  if (port.type == Type::kInt) {
    for (const std::string& m : uv::IsValidPortNum(port.intVal)) errs.push_back(Invalid(path, port.intVal, m));
  } else if (port.type == Type::kString) {
    for (const std::string& m : uv::IsValidPortName(port.strVal)) errs.push_back(Invalid(path, port.strVal, m));
  } else {
    // Reached when the tag is neither of the two known types. That is reported as an internal
    // error, since the user's value cannot be judged.
    errs.push_back(field::InternalError(
        path, base::Status(base::Code::kInternal, "unknown type: " + std::to_string(static_cast<int64_t>(port.type)))));
  }
  return errs;
}

ErrorList validatePullPolicy(std::string_view policy, const Path& path) {
  // An empty policy is reported as missing rather than unsupported, so defaults have to be filled
  // in before validation.
  if (policy.empty()) return {Required(path, "")};
  if (KnownPullPolicies().contains(std::string(policy))) return {};
  return {NotSupported(path, policy, List(KnownPullPolicies()))};
}

}  // namespace unicorv::pkg::api::validation

#include "machinery/reflect/json.h"
#include "pkg/api/validation/env.h"
#include "pkg/api/validation/features.h"
#include "pkg/api/validation/resources.h"

namespace unicorv::pkg::api::validation {

using field::Append;
using field::Duplicate;
using field::Forbidden;

namespace {

ErrorList validateHTTPGetAction(const HTTPGetAction& a, const Path& path) {
  ErrorList errs;
  if (a.Path.empty()) errs.push_back(Required(path.Child("path"), ""));
  Append(errs, ValidatePortNumOrName(a.Port, path.Child("port")));
  if (!KnownURISchemes().contains(a.Scheme)) {
    errs.push_back(NotSupported(path.Child("scheme"), a.Scheme, List(KnownURISchemes())));
  }
  for (const HTTPHeader& h : a.HTTPHeaders) {
    // Header errors share the path "httpHeaders" without an index; the reported name shows which
    // header is meant.
    for (const std::string& m : uv::IsHTTPHeaderName(h.Name)) errs.push_back(Invalid(path.Child("httpHeaders"), h.Name, m));
  }
  return errs;
}

ErrorList validateExecAction(const ExecAction& a, const Path& path) {
  if (a.Command.empty()) return {Required(path.Child("command"), "")};
  return {};
}

ErrorList validateTCPSocketAction(const TCPSocketAction& a, const Path& path) {
  return ValidatePortNumOrName(a.Port, path.Child("port"));
}

// Init containers report the offending record itself: its type and content.
template <typename T>
BadValue RecordLiteral(std::string_view type, const T& v) {
  // If the record cannot be written as JSON, "{}" stands in, so the error is still reported: a
  // probe then reads "&api.Probe{}".
  base::Result<std::string> json = machinery::reflect::ToJson(v);
  return BadValue::Literal("&api." + std::string(type) + (json.ok() ? *json : std::string("{}")));
}

// A host-port key with the wildcard host spelled one way, so "" and
// "0.0.0.0" land on the same key.
std::string HostPortKey(const ContainerPort& p, bool normalize) {
  std::string ip = p.HostIP;
  if (normalize && ip.empty()) ip = "0.0.0.0";
  return p.Protocol + "/" + ip + "/" + std::to_string(p.HostPort);
}

}  // namespace

// Exactly one handler type must be set. They are tried in the order exec, httpGet, tcpSocket: the
// first one found is validated, and a later one is refused without a look at its content. With
// exec and tcpSocket both set, exec is checked and tcpSocket is forbidden.
ErrorList validateHandler(const Handler& h, const Path& path) {
  ErrorList errs;
  int n = 0;
  if (h.Exec) {
    n = 1;
    Append(errs, validateExecAction(*h.Exec, path.Child("exec")));
  }
  if (h.HTTPGet) {
    if (n > 0) {
      errs.push_back(Forbidden(path.Child("httpGet"), "may not specify more than 1 handler type"));
    } else {
      n = 1;
      Append(errs, validateHTTPGetAction(*h.HTTPGet, path.Child("httpGet")));
    }
  }
  if (h.TCPSocket) {
    if (n > 0) {
      errs.push_back(Forbidden(path.Child("tcpSocket"), "may not specify more than 1 handler type"));
    } else {
      n = 1;
      Append(errs, validateTCPSocketAction(*h.TCPSocket, path.Child("tcpSocket")));
    }
  }
  if (n == 0) errs.push_back(Required(path, "must specify a handler type"));
  return errs;
}

ErrorList validateLifecycle(const Lifecycle& l, const Path& path) {
  ErrorList errs;
  if (l.PostStart) Append(errs, validateHandler(*l.PostStart, path.Child("postStart")));
  if (l.PreStop) Append(errs, validateHandler(*l.PreStop, path.Child("preStop")));
  return errs;
}

ErrorList validateProbe(const Box<Probe>& probe, const Path& path) {
  ErrorList errs;
  // Probes are optional, so a missing one is valid and callers need not test for it.
  if (!probe) return errs;
  // Handler errors are placed directly under the probe's path, with no "handler" step in between.
  Append(errs, validateHandler(probe->Handler, path));
  Append(errs, ValidateNonnegativeField(probe->InitialDelaySeconds, path.Child("initialDelaySeconds")));
  Append(errs, ValidateNonnegativeField(probe->TimeoutSeconds, path.Child("timeoutSeconds")));
  Append(errs, ValidateNonnegativeField(probe->PeriodSeconds, path.Child("periodSeconds")));
  Append(errs, ValidateNonnegativeField(probe->SuccessThreshold, path.Child("successThreshold")));
  Append(errs, ValidateNonnegativeField(probe->FailureThreshold, path.Child("failureThreshold")));
  return errs;
}

ErrorList validateContainerPorts(const std::vector<ContainerPort>& ports, const Path& path) {
  ErrorList errs;
  StringSet names;
  for (size_t i = 0; i < ports.size(); ++i) {
    const ContainerPort& p = ports[i];
    Path ip = path.Index(static_cast<int64_t>(i));
    if (!p.Name.empty()) {
      Messages msgs = uv::IsValidPortName(p.Name);
      for (const std::string& m : msgs) errs.push_back(Invalid(ip.Child("name"), p.Name, m));
      // Only a well-formed name is recorded. A malformed name used twice gives two format errors
      // and no duplicate error.
      if (msgs.empty() && !names.insert(p.Name).second) errs.push_back(Duplicate(ip.Child("name"), p.Name));
    }
    // 0 is what an unset port holds, so it is reported as missing and not as out of range.
    if (p.ContainerPort == 0) {
      errs.push_back(Required(ip.Child("containerPort"), ""));
    } else {
      for (const std::string& m : uv::IsValidPortNum(p.ContainerPort)) {
        errs.push_back(Invalid(ip.Child("containerPort"), p.ContainerPort, m));
      }
    }
    // 0 means that no host port is asked for, so the range check must be skipped for it.
    if (p.HostPort != 0) {
      for (const std::string& m : uv::IsValidPortNum(p.HostPort)) errs.push_back(Invalid(ip.Child("hostPort"), p.HostPort, m));
    }
    if (p.Protocol.empty()) {
      errs.push_back(Required(ip.Child("protocol"), ""));
    } else if (!KnownPortProtocols().contains(p.Protocol)) {
      errs.push_back(NotSupported(ip.Child("protocol"), p.Protocol, List(KnownPortProtocols())));
    }
  }
  return errs;
}

// `volumes` holds the names a mount may refer to; the caller collects them beforehand.
ErrorList ValidateVolumeMounts(const std::vector<VolumeMount>& mounts, const StringSet& volumes, const Path& path) {
  ErrorList errs;
  StringSet paths;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const VolumeMount& m = mounts[i];
    Path ip = path.Index(static_cast<int64_t>(i));
    if (m.Name.empty()) {
      errs.push_back(Required(ip.Child("name"), ""));
    } else if (!volumes.contains(m.Name)) {
      errs.push_back(field::NotFound(ip.Child("name"), m.Name));
    }
    if (m.MountPath.empty()) errs.push_back(Required(ip.Child("mountPath"), ""));
    // Paths are compared within one container's mounts, as the set is new on each call; two
    // containers may use the same path.
    if (!paths.insert(m.MountPath).second) errs.push_back(Invalid(ip.Child("mountPath"), m.MountPath, "must be unique"));
    if (!m.SubPath.empty()) Append(errs, validateLocalDescendingPath(m.SubPath, ip.Child("subPath")));
  }
  return errs;
}

ErrorList ValidateSecurityContext(const Box<SecurityContext>& sc, const Path& path) {
  ErrorList errs;
  if (!sc) return errs;
  // Refused only when the flag is set, is true and privileged containers are not allowed; an
  // explicit false passes.
  if (sc->Privileged && *sc->Privileged && !AllowPrivileged()) {
    errs.push_back(Forbidden(path.Child("privileged"), "disallowed by cluster policy"));
  }
  if (sc->RunAsUser && *sc->RunAsUser < 0) {
    errs.push_back(Invalid(path.Child("runAsUser"), *sc->RunAsUser, "must be greater than or equal to 0"));
  }
  return errs;
}

// The caller owns `seen` and it is added to here, so passing the same set for several lists finds
// clashes between them as well as within each.
ErrorList AccumulateUniqueHostPorts(const std::vector<Container>& containers, StringSet& seen, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < containers.size(); ++i) {
    const std::vector<ContainerPort>& ports = containers[i].Ports;
    for (size_t k = 0; k < ports.size(); ++k) {
      const ContainerPort& p = ports[k];
      // Containers without a host port cannot clash and must stay out of the set, or every second
      // one would be a duplicate.
      if (p.HostPort == 0) continue;
      // "" and "0.0.0.0" both bind every address: they share one key.
      if (!seen.insert(HostPortKey(p, true)).second) {
        // The later of two clashing ports gets the error: if containers 0 and 1 both take TCP port
        // 80, it is placed at [1].ports[0].hostPort. Protocol is part of the key, so TCP 53 and
        // UDP 53 can coexist.
        errs.push_back(Duplicate(path.Index(static_cast<int64_t>(i)).Child("ports").Index(static_cast<int64_t>(k)).Child("hostPort"),
                                 HostPortKey(p, false)));
      }
    }
  }
  return errs;
}

// Starts from an empty set, so a list is compared only with itself. Init containers arrive through
// a separate call, and their host ports are not compared with those of the other containers.
ErrorList checkHostPortConflicts(const std::vector<Container>& containers, const Path& path) {
  StringSet seen;
  return AccumulateUniqueHostPorts(containers, seen, path);
}

ErrorList validateContainers(const std::vector<Container>& containers, const StringSet& volumes, const Path& path) {
  ErrorList errs;
  // An empty list is an error here, which is why the init container check calls this only when it
  // has some.
  if (containers.empty()) return {Required(path, "")};
  StringSet names;
  for (size_t i = 0; i < containers.size(); ++i) {
    const Container& c = containers[i];
    Path ip = path.Index(static_cast<int64_t>(i));
    Path np = ip.Child("name");
    if (c.Name.empty()) {
      errs.push_back(Required(np, ""));
    } else {
      Append(errs, ValidateDNS1123Label(c.Name, np));
    }
    if (!names.insert(c.Name).second) errs.push_back(Duplicate(np, c.Name));
    if (c.Image.empty()) errs.push_back(Required(ip.Child("image"), ""));
    if (c.Lifecycle) Append(errs, validateLifecycle(*c.Lifecycle, ip.Child("lifecycle")));
    Append(errs, validateProbe(c.LivenessProbe, ip.Child("livenessProbe")));
    // An added rule for liveness only. The shared probe check accepts 0 and 3 as not negative, but
    // here both fail; a readiness probe may use either.
    if (c.LivenessProbe && c.LivenessProbe->SuccessThreshold != 1) {
      errs.push_back(Invalid(ip.Child("livenessProbe", "successThreshold"), c.LivenessProbe->SuccessThreshold,
                             "must be 1"));
    }
    constexpr std::string_view kPolicy = "must be 'File' or 'FallbackToLogsOnError'";
    if (c.TerminationMessagePolicy.empty()) {
      errs.push_back(Required(ip.Child("terminationMessagePolicy"), kPolicy));
    } else if (c.TerminationMessagePolicy != "File" && c.TerminationMessagePolicy != "FallbackToLogsOnError") {
      errs.push_back(Invalid(ip.Child("terminationMessagePolicy"), c.TerminationMessagePolicy, kPolicy));
    }
    Append(errs, validateProbe(c.ReadinessProbe, ip.Child("readinessProbe")));
    Append(errs, validateContainerPorts(c.Ports, ip.Child("ports")));
    Append(errs, ValidateEnv(c.Env, ip.Child("env")));
    Append(errs, ValidateEnvFrom(c.EnvFrom, ip.Child("envFrom")));
    Append(errs, ValidateVolumeMounts(c.VolumeMounts, volumes, ip.Child("volumeMounts")));
    Append(errs, validatePullPolicy(c.ImagePullPolicy, ip.Child("imagePullPolicy")));
    Append(errs, ValidateResourceRequirements(c.Resources, ip.Child("resources")));
    Append(errs, ValidateSecurityContext(c.SecurityContext, ip.Child("securityContext")));
  }
  // Runs after the loop because a clash can involve two different containers.
  Append(errs, checkHostPortConflicts(containers, path));
  return errs;
}

ErrorList validateInitContainers(const std::vector<Container>& init, const std::vector<Container>& containers,
                                 const StringSet& volumes, const Path& path) {
  ErrorList errs;
  // Init containers get the full container checks first; what follows only adds to those errors.
  if (!init.empty()) Append(errs, validateContainers(init, volumes, path));
  StringSet names;
  // Seeded with the other containers' names, so an init container cannot reuse one of them.
  for (const Container& c : containers) names.insert(c.Name);
  constexpr std::string_view kNotForInit = "must not be set for init containers";
  for (size_t i = 0; i < init.size(); ++i) {
    const Container& c = init[i];
    Path ip = path.Index(static_cast<int64_t>(i));
    if (names.contains(c.Name)) errs.push_back(Duplicate(ip.Child("name"), c.Name));
    // Recorded so that later init containers are compared with it too; an empty name is left out,
    // having been reported as missing already.
    if (!c.Name.empty()) names.insert(c.Name);
    // The record's content was already checked by validateContainers, so a faulty lifecycle yields
    // those errors and this one.
    if (c.Lifecycle) errs.push_back(Invalid(ip.Child("lifecycle"), RecordLiteral("Lifecycle", *c.Lifecycle), kNotForInit));
    if (c.LivenessProbe) {
      errs.push_back(Invalid(ip.Child("livenessProbe"), RecordLiteral("Probe", *c.LivenessProbe), kNotForInit));
    }
    if (c.ReadinessProbe) {
      errs.push_back(Invalid(ip.Child("readinessProbe"), RecordLiteral("Probe", *c.ReadinessProbe), kNotForInit));
    }
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
