// Ingress validation: the spec (a default backend or rules, hosts, paths,
// backends, TLS hosts) on create and update, and the load-balancer status
// on status writes.
#include <regex>
#include <string>

#include "machinery/util/validation/validation.h"
#include "pkg/api/validation/services.h"
#include "pkg/api/validation/validation.h"
#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::apis::extensions::validation {

namespace field = machinery::util::validation::field;
namespace mv = machinery::util::validation;
namespace core = ::unicorv::pkg::api::validation;
using field::ErrorList;
using field::Path;

namespace {

// IsValidIP returns messages, so an empty result means the text is an IP.
bool IsIP(std::string_view s) { return mv::IsValidIP(s).empty(); }

// Adds one error per message, all with the same path and value. No messages add nothing, so
// callers pass a checker's result straight in without testing it.
void EachMessage(ErrorList& errs, const mv::Messages& msgs, const Path& path, std::string_view value) {
  for (const auto& m : msgs) errs.push_back(field::Invalid(path, value, m));
}

// Checks name and port independently, so a backend wrong in both reports both. Paths are built
// from the caller's path, which lets the default backend and the rule backends share this code.
ErrorList ValidateBackend(const IngressBackend& b, const Path& path) {
  ErrorList errs;
  if (b.ServiceName.empty()) {
    // A missing name gets this single error in place of the messages about its format.
    errs.push_back(field::Required(path.Child("serviceName"), ""));
  } else {
    EachMessage(errs, core::ValidateServiceName(b.ServiceName, false), path.Child("serviceName"), b.ServiceName);
  }
  // The port is either a name or a number, and only the member that matches its type is read. The
  // number branch reports the integer itself as the bad value.
  if (b.ServicePort.type == machinery::util::intstr::Type::kString) {
    for (const auto& m : mv::IsValidPortName(b.ServicePort.strVal)) {
      errs.push_back(field::Invalid(path.Child("servicePort"), b.ServicePort.strVal, m));
    }
  } else {
    for (const auto& m : mv::IsValidPortNum(b.ServicePort.intVal)) {
      errs.push_back(field::Invalid(path.Child("servicePort"), b.ServicePort.intVal, m));
    }
  }
  return errs;
}

// A host that is a DNS name (a leading "*." wildcard allowed), never an IP.
void ValidateHost(ErrorList& errs, const std::string& host, const Path& path) {
  if (IsIP(host)) {
    errs.push_back(field::Invalid(path, host, "must be a DNS name, not an IP address"));
    return;
  }
  // A star anywhere selects the wildcard check, so a.*.com is judged by that check's rules on
  // where the star may stand.
  if (host.find('*') != std::string::npos) {
    EachMessage(errs, mv::IsWildcardDNS1123Subdomain(host), path, host);
  } else {
    EachMessage(errs, mv::IsDNS1123Subdomain(host), path, host);
  }
}

// Errors name the exact entry, for example spec.rules[0].http.paths[1].backend.serviceName. An
// empty Paths list is an error by itself, and the loop then does nothing.
ErrorList ValidateHTTP(const HTTPIngressRuleValue& http, const Path& path) {
  ErrorList errs;
  if (http.Paths.empty()) errs.push_back(field::Required(path.Child("paths"), ""));
  for (size_t i = 0; i < http.Paths.size(); ++i) {
    const auto& p = http.Paths[i];
    const Path pp = path.Child("paths").Index(static_cast<int64_t>(i));
    // An empty path is accepted and skips both tests; the first one reads the first character. The
    // tests are independent, so "foo(" gets two errors: it does not start with a slash and its
    // group is never closed.
    if (!p.Path.empty()) {
      if (p.Path[0] != '/') errs.push_back(field::Invalid(pp.Child("path"), p.Path, "must be an absolute path"));
      // Paths are matched as regular expressions by load balancers.
      try {
        // Built only to see whether the constructor throws; nothing is matched against it.
        std::regex re(p.Path, std::regex::ECMAScript);
        (void)re;
      } catch (const std::regex_error&) {
        errs.push_back(field::Invalid(pp.Child("path"), p.Path, "must be a valid regex"));
      }
    }
    field::Append(errs, ValidateBackend(p.Backend, pp.Child("backend")));
  }
  return errs;
}

// Either a default backend or at least one rule is needed, and having both is fine. Rules are
// checked even when a backend is set. A rule may leave out its host or its HTTP part, and then
// only the part present is checked.
ErrorList ValidateSpec(const IngressSpec& spec, const Path& path) {
  ErrorList errs;
  if (spec.Backend) {
    field::Append(errs, ValidateBackend(*spec.Backend, path.Child("backend")));
  } else if (spec.Rules.empty()) {
    errs.push_back(field::Invalid(path.Child("rules"), "", "either `backend` or `rules` must be specified"));
  }
  for (size_t i = 0; i < spec.Rules.size(); ++i) {
    const auto& rule = spec.Rules[i];
    const Path rp = path.Child("rules").Index(static_cast<int64_t>(i));
    if (!rule.Host.empty()) ValidateHost(errs, rule.Host, rp.Child("host"));
    if (rule.IngressRuleValue.HTTP) field::Append(errs, ValidateHTTP(*rule.IngressRuleValue.HTTP, rp.Child("http")));
  }
  for (size_t i = 0; i < spec.TLS.size(); ++i) {
    // The path stops at the hosts list without a host index, so the reported value is what tells
    // one bad host from another.
    const Path hp = path.Child("tls").Index(static_cast<int64_t>(i)).Child("hosts");
    for (const auto& host : spec.TLS[i].Hosts) {
      if (host.find('*') != std::string::npos) {
        EachMessage(errs, mv::IsWildcardDNS1123Subdomain(host), hp, host);
      } else {
        EachMessage(errs, mv::IsDNS1123Subdomain(host), hp, host);
      }
    }
  }
  return errs;
}

}  // namespace

// Metadata and spec errors are joined in one list, and an empty list means the ingress passed.
ErrorList ValidateIngress(const Ingress& ing) {
  ErrorList errs = core::ValidateObjectMeta(ing.ObjectMeta, true, core::ValidateIngressName, field::NewPath("metadata"));
  field::Append(errs, ValidateSpec(ing.Spec, field::NewPath("spec")));
  return errs;
}

// The new object comes first, then the old one. Both have the same type, so swapped arguments
// still compile; ValidatePodSecurityPolicyUpdate takes them the other way round. The spec is
// checked in full again, without comparing it to the old one.
ErrorList ValidateIngressUpdate(Ingress& now, Ingress& before) {
  ErrorList errs = core::ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateSpec(now.Spec, field::NewPath("spec")));
  return errs;
}

// Looks at metadata and the load-balancer status only. The spec is not checked here, so a caller
// must not count on this for spec changes.
ErrorList ValidateIngressStatusUpdate(Ingress& now, Ingress& before) {
  ErrorList errs = core::ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, core::ValidateLoadBalancerStatus(now.Status.LoadBalancer, field::NewPath("status", "loadBalancer")));
  return errs;
}

}  // namespace unicorv::pkg::apis::extensions::validation
