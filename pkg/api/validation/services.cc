/*
 * Checks Service records and returns every problem found as a list of field errors instead of
 * stopping at the first. ValidateService holds the full rule set; ValidateServiceUpdate compares
 * old and new first and then runs it on the new record. A status update looks at the metadata and
 * the load-balancer status only. The rules on which service types may use the external-traffic
 * fields stand apart, and no other function here calls them, so a caller that wants them must ask.
 * Errors are appended in a fixed order that the tests compare exactly, so moving a block changes
 * visible results.
 */
#include "pkg/api/validation/services.h"

#include <charconv>
#include <set>
#include <utility>

#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/containers.h"
#include "pkg/api/validation/endpoints.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
namespace mv = machinery::api::validation;
namespace net = machinery::util::net;
using field::Append;
using field::Duplicate;
using field::Invalid;
using field::NewPath;
using field::NotSupported;
using field::Required;

namespace {

// Refused as a service port on LoadBalancer services only; see ValidateService.
constexpr int32_t kCorvletPort = 10250;

// Returns null when the key is absent, so callers can tell a missing annotation from an empty one.
// The pointer refers into the service's own map and must not outlive the record or that entry.
const std::string* Annotation(const Service& s, std::string_view key) {
  auto it = s.ObjectMeta.Annotations.find(std::string(key));
  return it == s.ObjectMeta.Annotations.end() ? nullptr : &it->second;
}

// The port list as field errors show a record value: type name, then each
// field as Name:value.
std::string PortsLiteral(const std::vector<ServicePort>& ports) {
  std::string out = "[]api.ServicePort{";
  for (size_t i = 0; i < ports.size(); ++i) {
    const ServicePort& p = ports[i];
    if (i > 0) out += ", ";
    // TargetPort prints its kind as a number and then both values, whichever is in use: a port
    // named dns gives Type:1, IntVal:0, StrVal:"dns".
    out += "api.ServicePort{Name:" + field::Quote(p.Name) + ", Protocol:" + field::Quote(p.Protocol) +
           ", Port:" + std::to_string(p.Port) + ", TargetPort:intstr.IntOrString{Type:" +
           std::to_string(static_cast<int64_t>(p.TargetPort.type)) + ", IntVal:" + std::to_string(p.TargetPort.intVal) +
           ", StrVal:" + field::Quote(p.TargetPort.strVal) + "}, NodePort:" + std::to_string(p.NodePort) + "}";
  }
  return out + "}";
}

std::string ListDefaultForm(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += " ";
    out += v[i];
  }
  return out + "]";
}

// The caller passes the same `names` set for every port of one service; that is how a repeated
// name is noticed. A fresh set per call would hide duplicates.
ErrorList validateServicePort(const ServicePort& port, bool require_name, StringSet& names, const Path& path) {
  ErrorList errs;
  if (require_name && port.Name.empty()) {
    errs.push_back(Required(path.Child("name"), ""));
  } else if (!port.Name.empty()) {
    Append(errs, ValidateDNS1123Label(port.Name, path.Child("name")));
    // A malformed name is entered too, so its second use gets both the format error and the
    // duplicate error. Empty names never reach the set.
    if (!names.insert(port.Name).second) errs.push_back(Duplicate(path.Child("name"), port.Name));
  }
  for (const std::string& m : uv::IsValidPortNum(port.Port)) errs.push_back(Invalid(path.Child("port"), port.Port, m));
  if (port.Protocol.empty()) {
    errs.push_back(Required(path.Child("protocol"), ""));
  } else if (!KnownPortProtocols().contains(port.Protocol)) {
    errs.push_back(NotSupported(path.Child("protocol"), port.Protocol, List(KnownPortProtocols())));
  }
  Append(errs, ValidatePortNumOrName(port.TargetPort, path.Child("targetPort")));
  return errs;
}

// Checks each annotation and field value on its own. Whether they may be used together is left to
// validateServiceExternalTrafficAPIVersion, and whether they suit the service type to
// ValidateServiceExternalTrafficFieldsCombination.
ErrorList validateServiceExternalTrafficFieldsValue(const Service& s) {
  ErrorList errs;
  // The annotation and the field use different words: OnlyLocal and Global here, Local and Cluster
  // in the field. Neither accepts the other's spelling.
  if (const std::string* v = Annotation(s, kBetaAnnotationExternalTraffic); v && *v != "OnlyLocal" && *v != "Global") {
    errs.push_back(Invalid(NewPath("metadata", "annotations").Key(kBetaAnnotationExternalTraffic), *v,
                           "ExternalTraffic must be OnlyLocal or Global"));
  }
  if (const std::string* v = Annotation(s, kBetaAnnotationHealthCheckNodePort)) {
    Path p = NewPath("metadata", "annotations").Key(kBetaAnnotationHealthCheckNodePort);
    int64_t port = 0;
    std::string_view text = *v;
    // std::from_chars takes a minus sign but no plus, so one leading plus is removed by hand to
    // let "+5" through.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be consumed, which refuses "5 ", and a number too large for 64 bits
    // fails through `ec`. The last clause is needed because "+-3" would otherwise lose its plus
    // and parse as -3.
    bool integral = !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
                    !(v->size() > 1 && (*v)[0] == '+' && (*v)[1] == '-');
    if (!integral) {
      errs.push_back(Invalid(p, *v, "HealthCheckNodePort must be a valid port number"));
    } else if (port <= 0) {
      // "0" and "-3" are proper integers and get this message, while text that is no integer gets
      // the one above.
      errs.push_back(Invalid(p, *v, "HealthCheckNodePort must be greater than 0"));
    } else if (port > 65535) {
      // The proxy binds this number as a port.
      errs.push_back(Invalid(p, *v, "HealthCheckNodePort must be a valid port number"));
    }
  }
  const std::string& policy = s.Spec.ExternalTrafficPolicy;
  if (!policy.empty() && policy != "Cluster" && policy != "Local") {
    errs.push_back(Invalid(NewPath("spec", "externalTrafficPolicy"), policy,
                           "ExternalTrafficPolicy must be empty, Cluster or Local"));
  }
  // Zero passes because it stands for "not set", the same reading
  // validateServiceExternalTrafficAPIVersion uses.
  if (s.Spec.HealthCheckNodePort < 0) {
    errs.push_back(Invalid(NewPath("spec", "healthCheckNodePort"), s.Spec.HealthCheckNodePort,
                           "HealthCheckNodePort must be not less than 0"));
  }
  return errs;
}

// A service uses either the beta annotations or the fields, not both. One field that is set rules
// out both annotations, so a policy in the field conflicts even with a lone health-check
// annotation.
ErrorList validateServiceExternalTrafficAPIVersion(const Service& s) {
  ErrorList errs;
  bool fields_set = !s.Spec.ExternalTrafficPolicy.empty() || s.Spec.HealthCheckNodePort != 0;
  if (!fields_set) return errs;
  if (Annotation(s, kBetaAnnotationExternalTraffic)) {
    // The value shown in the error is the annotation's key, not its content.
    errs.push_back(Invalid(NewPath("metadata", "annotations").Key(kBetaAnnotationExternalTraffic),
                           kBetaAnnotationExternalTraffic,
                           "please replace the beta annotation with 'ExternalTrafficPolicy' field"));
  }
  if (Annotation(s, kBetaAnnotationHealthCheckNodePort)) {
    errs.push_back(Invalid(NewPath("metadata", "annotations").Key(kBetaAnnotationHealthCheckNodePort),
                           kBetaAnnotationHealthCheckNodePort,
                           "please replace the beta annotation with 'HealthCheckNodePort' field"));
  }
  return errs;
}

}  // namespace

ErrorList ValidateService(const Service& s) {
  const ServiceSpec& spec = s.Spec;
  ErrorList errs = ValidateObjectMeta(s.ObjectMeta, true, ValidateServiceName, NewPath("metadata"));
  Path sp = NewPath("spec");
  bool headless = spec.ClusterIP == "None";
  // Headless and ExternalName services are the two kinds that may have no ports.
  if (spec.Ports.empty() && !headless && spec.Type != "ExternalName") errs.push_back(Required(sp.Child("ports"), ""));
  // An empty or unknown type matches no branch here and is reported further down, so such a
  // service still gets all the general checks.
  if (spec.Type == "LoadBalancer") {
    for (size_t i = 0; i < spec.Ports.size(); ++i) {
      if (spec.Ports[i].Port == kCorvletPort) {
        errs.push_back(Invalid(sp.Child("ports").Index(static_cast<int64_t>(i)), spec.Ports[i].Port,
                               "may not expose port 10250 externally since it is used by corvlet"));
      }
    }
    if (headless) {
      errs.push_back(Invalid(sp.Child("clusterIP"), spec.ClusterIP, "may not be set to 'None' for LoadBalancer services"));
    }
  } else if (spec.Type == "NodePort") {
    if (headless) {
      errs.push_back(Invalid(sp.Child("clusterIP"), spec.ClusterIP, "may not be set to 'None' for NodePort services"));
    }
  } else if (spec.Type == "ExternalName") {
    // "None" is refused here as well, because the test is for any non-empty value.
    if (!spec.ClusterIP.empty()) {
      errs.push_back(Invalid(sp.Child("clusterIP"), spec.ClusterIP, "must be empty for ExternalName services"));
    }
    if (!spec.ExternalName.empty()) {
      Append(errs, ValidateDNS1123Subdomain(spec.ExternalName, sp.Child("externalName")));
    } else {
      errs.push_back(Required(sp.Child("externalName"), ""));
    }
  }
  StringSet names;
  for (size_t i = 0; i < spec.Ports.size(); ++i) {
    // A name is required once there is more than one port; a single port may stay unnamed.
    Append(errs, validateServicePort(spec.Ports[i], spec.Ports.size() > 1, names,
                                     sp.Child("ports").Index(static_cast<int64_t>(i))));
  }
  if (spec.Selector) Append(errs, mv::ValidateLabels(*spec.Selector, sp.Child("selector")));
  if (spec.SessionAffinity.empty()) {
    errs.push_back(Required(sp.Child("sessionAffinity"), ""));
  } else if (!KnownSessionAffinities().contains(spec.SessionAffinity)) {
    errs.push_back(NotSupported(sp.Child("sessionAffinity"), spec.SessionAffinity, List(KnownSessionAffinities())));
  }
  // "None" is no IP address and has to be excluded before parsing.
  if (!spec.ClusterIP.empty() && !headless && !net::ParseIP(spec.ClusterIP)) {
    errs.push_back(Invalid(sp.Child("clusterIP"), spec.ClusterIP, "must be empty, 'None', or a valid IP address"));
  }
  for (size_t i = 0; i < spec.ExternalIPs.size(); ++i) {
    Path ip = sp.Child("externalIPs").Index(static_cast<int64_t>(i));
    Messages msgs = uv::IsValidIP(spec.ExternalIPs[i]);
    for (const std::string& m : msgs) errs.push_back(Invalid(ip, spec.ExternalIPs[i], m));
    // The special-range check runs only on text that passed as an IP, so "nope" gets one error and
    // not two.
    if (msgs.empty()) Append(errs, validateNonSpecialIP(spec.ExternalIPs[i], ip));
  }
  if (spec.Type.empty()) {
    errs.push_back(Required(sp.Child("type"), ""));
  } else if (!KnownServiceTypes().contains(spec.Type)) {
    errs.push_back(NotSupported(sp.Child("type"), spec.Type, List(KnownServiceTypes())));
  }
  // Runs after the per-port checks, so an unknown protocol gets a second error here. It is not
  // counted towards the mix: TCP with SCTP yields no mix error, TCP with UDP does.
  if (spec.Type == "LoadBalancer") {
    StringSet protocols;
    for (size_t i = 0; i < spec.Ports.size(); ++i) {
      if (KnownPortProtocols().contains(spec.Ports[i].Protocol)) {
        protocols.insert(spec.Ports[i].Protocol);
      } else {
        errs.push_back(Invalid(sp.Child("ports").Index(static_cast<int64_t>(i)).Child("protocol"), spec.Ports[i].Protocol,
                               "cannot create an external load balancer with non-TCP/UDP ports"));
      }
    }
    if (protocols.size() > 1) {
      errs.push_back(Invalid(sp.Child("ports"), BadValue::Literal(PortsLiteral(spec.Ports)),
                             "cannot create an external load balancer with mix protocols"));
    }
  }
  if (spec.Type == "ClusterIP") {
    for (size_t i = 0; i < spec.Ports.size(); ++i) {
      if (spec.Ports[i].NodePort != 0) {
        errs.push_back(Invalid(sp.Child("ports").Index(static_cast<int64_t>(i)).Child("nodePort"), spec.Ports[i].NodePort,
                               "may not be used when `type` is 'ClusterIP'"));
      }
    }
  }
  // Keyed by protocol and number together, so TCP 30000 and UDP 30000 can coexist while a second
  // TCP 30000 is a duplicate. Zero means no node port was chosen and is skipped, or several unset
  // ports would clash.
  std::set<std::pair<std::string, int32_t>> node_ports;
  for (size_t i = 0; i < spec.Ports.size(); ++i) {
    const ServicePort& p = spec.Ports[i];
    if (p.NodePort == 0) continue;
    if (!node_ports.insert({p.Protocol, p.NodePort}).second) {
      errs.push_back(Duplicate(sp.Child("ports").Index(static_cast<int64_t>(i)).Child("nodePort"), p.NodePort));
    }
  }
  const std::string* ranges_annotation = Annotation(s, kAnnotationLoadBalancerSourceRanges);
  // An annotation that is present but empty enters this block too, so on any type but LoadBalancer
  // it is still an error.
  if (!spec.LoadBalancerSourceRanges.empty() || ranges_annotation) {
    Path rp = sp.Child("LoadBalancerSourceRanges");
    std::string shown;
    // The field wins over the annotation, and `rp` and `shown` must follow the same choice so that
    // the error points at the text that was read.
    if (!spec.LoadBalancerSourceRanges.empty()) {
      shown = ListDefaultForm(spec.LoadBalancerSourceRanges);
    } else {
      rp = NewPath("metadata", "annotations").Key(kAnnotationLoadBalancerSourceRanges);
      shown = *ranges_annotation;
    }
    if (spec.Type != "LoadBalancer") errs.push_back(Invalid(rp, "", "may only be used when `type` is 'LoadBalancer'"));
    // Independent of the type check above, so malformed ranges on a ClusterIP service give two
    // errors.
    if (!helper::GetLoadBalancerSourceRanges(s).ok()) {
      errs.push_back(Invalid(rp, shown, "must be a list of IP ranges. For example, 10.240.0.0/24,10.250.0.0/24 "));
    }
  }
  Append(errs, validateServiceExternalTrafficFieldsValue(s));
  Append(errs, validateServiceExternalTrafficAPIVersion(s));
  return errs;
}

ErrorList ValidateServiceExternalTrafficFieldsCombination(const Service& s) {
  ErrorList errs;
  if (s.Spec.Type != "LoadBalancer" && s.Spec.Type != "NodePort" && !s.Spec.ExternalTrafficPolicy.empty()) {
    errs.push_back(Invalid(NewPath("spec", "externalTrafficPolicy"), s.Spec.ExternalTrafficPolicy,
                           "ExternalTrafficPolicy can only be set on NodePort and LoadBalancer service"));
  }
  // Any non-zero port counts as set, and it is accepted only when the helper says the service
  // needs a health check.
  if (!helper::NeedsHealthCheck(s) && s.Spec.HealthCheckNodePort != 0) {
    errs.push_back(Invalid(NewPath("spec", "healthCheckNodePort"), s.Spec.HealthCheckNodePort,
                           "HealthCheckNodePort can only be set on LoadBalancer service with ExternalTrafficPolicy=Local"));
  }
  return errs;
}

ErrorList ValidateServiceUpdate(Service& now, Service& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  // The cluster IP is frozen once the stored service has one. Going from empty to an address is
  // allowed, and so is any change when either side is ExternalName, since that type must have no
  // cluster IP.
  if (now.Spec.Type != "ExternalName" && before.Spec.Type != "ExternalName" && !before.Spec.ClusterIP.empty()) {
    Append(errs, ValidateImmutableField(now.Spec.ClusterIP, before.Spec.ClusterIP, NewPath("spec", "clusterIP")));
  }
  Append(errs, ValidateService(now));
  return errs;
}

// The spec is not looked at, so a status write does not fail over it.
ErrorList ValidateServiceStatusUpdate(Service& now, Service& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateLoadBalancerStatus(now.Status.LoadBalancer, NewPath("status", "loadBalancer")));
  return errs;
}

// Empty IP and hostname are both skipped, so an entry with neither passes.
ErrorList ValidateLoadBalancerStatus(const LoadBalancerStatus& status, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < status.Ingress.size(); ++i) {
    const LoadBalancerIngress& in = status.Ingress[i];
    Path ip = path.Child("ingress").Index(static_cast<int64_t>(i));
    if (!in.IP.empty() && !net::ParseIP(in.IP)) errs.push_back(Invalid(ip.Child("ip"), in.IP, "must be a valid IP address"));
    if (!in.Hostname.empty()) {
      for (const std::string& m : uv::IsDNS1123Subdomain(in.Hostname)) {
        errs.push_back(Invalid(ip.Child("hostname"), in.Hostname, m));
      }
      if (net::ParseIP(in.Hostname)) {
        errs.push_back(Invalid(ip.Child("hostname"), in.Hostname, "must be a DNS name, not an IP address"));
      }
    }
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
