// The parts of an existing classic ELB kept in line with its service after
// the listeners: the proxy-protocol policy of the back-end ports, the load
// balancer's attributes and its health check.
#include <fmt/format.h>

#include <charconv>
#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/aws/api.h"
#include "pkg/cloudprovider/providers/aws/loadbalancer.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

// Puts the message into `text` and keeps the code, so callers can still branch on it. The format
// string is only read at run time, so `text` must be a valid one with a single placeholder.
base::Status Wrapped(const base::Status& st, const char* text) {
  return base::Status(st.code(), fmt::format(fmt::runtime(text), st.message()));
}

// Accepts a null element, so lookups can be chained without a test at each step. A child that is
// present but empty gives an empty string, which is distinct from the nullopt of a missing one.
std::optional<std::string> Field(const XmlElement* e, const char* name) {
  const XmlElement* c = e ? e->Child(name) : nullptr;
  if (!c) return std::nullopt;
  return c->text;
}

// A missing child, text that does not start with a number and a value beyond 64 bits all give
// nullopt, so the caller picks its own default.
std::optional<int64_t> Number(const XmlElement* e, const char* name) {
  auto v = Field(e, name);
  int64_t n = 0;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return std::nullopt;
  return n;
}

// Whether the back-end port description carries the proxy-protocol policy
// (its name exactly).
bool ProxyProtocolEnabled(const XmlElement& backend) {
  if (const auto* names = backend.Child("PolicyNames")) {
    for (const auto* n : names->All("member")) {
      if (n->text == kProxyProtocolPolicy) return true;
    }
  }
  return false;
}

// An "Enabled" that is missing or neither "true" nor "false" leaves the
// answer incomplete.
bool Flag(const XmlElement* e, bool* complete) {
  // `complete` is only ever cleared here, so one unreadable flag marks the whole answer even if
  // later flags read well.
  auto v = Field(e, "Enabled");
  if (!v || (*v != "true" && *v != "false")) *complete = false;
  return v.value_or("") == "true";
}

}  // namespace

// Turns the attribute answer into the same type that the annotations are parsed into, so
// SyncAttributes can compare the two directly. Optional fields that are absent stay unset and do
// not affect `complete`; the three flags and the idle timeout do.
Attributes AttributesFromAnswer(const XmlElement& doc) {
  Attributes a;
  // Starts as incomplete so that an answer without the attribute list is returned as unread, not
  // as a set of real values.
  a.complete = false;
  const XmlElement* result = doc.Child("DescribeLoadBalancerAttributesResult");
  const XmlElement* all = result ? result->Child("LoadBalancerAttributes") : nullptr;
  if (!all) return a;
  a.complete = true;
  const XmlElement* log = all->Child("AccessLog");
  a.access_log_enabled = Flag(log, &a.complete);
  a.access_log_emit_interval = Number(log, "EmitInterval");
  a.access_log_bucket = Field(log, "S3BucketName");
  a.access_log_prefix = Field(log, "S3BucketPrefix");
  const XmlElement* draining = all->Child("ConnectionDraining");
  a.draining_enabled = Flag(draining, &a.complete);
  a.draining_timeout = Number(draining, "Timeout");
  auto idle = Number(all->Child("ConnectionSettings"), "IdleTimeout");
  if (!idle) a.complete = false;
  a.idle_timeout = idle.value_or(0);
  a.cross_zone = Flag(all->Child("CrossZoneLoadBalancing"), &a.complete);
  return a;
}

namespace {

// Builds the request that writes the wanted attributes. The three flags and the idle timeout are
// sent on each call, while the optional values are sent only when set: a draining timeout of 60
// adds ConnectionDraining.Timeout=60, and an unset one adds nothing.
Params AttributeParams(const std::string& name, const Attributes& a) {
  const std::string pre = "LoadBalancerAttributes.";
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  Params p{{"LoadBalancerName", name}, {pre + "AccessLog.Enabled", flag(a.access_log_enabled)}};
  if (a.access_log_emit_interval) p.emplace_back(pre + "AccessLog.EmitInterval", std::to_string(*a.access_log_emit_interval));
  if (a.access_log_bucket) p.emplace_back(pre + "AccessLog.S3BucketName", *a.access_log_bucket);
  if (a.access_log_prefix) p.emplace_back(pre + "AccessLog.S3BucketPrefix", *a.access_log_prefix);
  p.emplace_back(pre + "ConnectionDraining.Enabled", flag(a.draining_enabled));
  if (a.draining_timeout) p.emplace_back(pre + "ConnectionDraining.Timeout", std::to_string(*a.draining_timeout));
  p.emplace_back(pre + "ConnectionSettings.IdleTimeout", std::to_string(a.idle_timeout));
  p.emplace_back(pre + "CrossZoneLoadBalancing.Enabled", flag(a.cross_zone));
  return p;
}

}  // namespace

// Only defines the policy on the load balancer. It takes effect on a port once SetBackendPolicies
// names it there, so this call has to come first.
base::Status Cloud::CreateProxyProtocolPolicy(const std::string& name) {
  UNICORV_V(2)("Creating proxy protocol policy on load balancer");
  auto r = api_->ELB("CreateLoadBalancerPolicy", {{"LoadBalancerName", name},
                                                  {"PolicyName", kProxyProtocolPolicy},
                                                  {"PolicyTypeName", "ProxyProtocolPolicyType"},
                                                  {"PolicyAttributes.member.1.AttributeName", "ProxyProtocol"},
                                                  {"PolicyAttributes.member.1.AttributeValue", "true"}});
  // The policy is asked for on every pass; one of this name made by an
  // earlier pass is the same policy, not a failure.
  if (HasReason(r.status(), "DuplicatePolicyName")) return base::OkStatus();
  if (!r.ok()) return Wrapped(r.status(), "error creating proxy protocol policy on load balancer: {}");
  return base::OkStatus();
}

// Replaces the whole policy list of one back-end port, so whatever is not in `policies` is dropped
// from it.
base::Status Cloud::SetBackendPolicies(const std::string& name, int64_t instance_port,
                                       const std::vector<std::string>& policies) {
  if (policies.empty()) {
    UNICORV_V(2)("Removing AWS loadbalancer backend policies on node port {}", instance_port);
  } else {
    UNICORV_V(2)("Adding AWS loadbalancer backend policies on node port {}", instance_port);
  }
  Params p{{"InstancePort", std::to_string(instance_port)}, {"LoadBalancerName", name}};
  // An empty list is sent as the empty member list, which clears the port.
  if (policies.empty()) p.emplace_back("PolicyNames", "");
  // Query lists count from 1, so the first policy goes out as PolicyNames.member.1.
  for (size_t i = 0; i < policies.size(); ++i) p.emplace_back(fmt::format("PolicyNames.member.{}", i + 1), policies[i]);
  auto r = api_->ELB("SetLoadBalancerPoliciesForBackendServer", std::move(p));
  if (!r.ok()) return Wrapped(r.status(), "error adjusting AWS loadbalancer backend policies: {}");
  return base::OkStatus();
}

// Brings the policy on each back-end port in line with `proxy` and returns whether a port was
// adjusted. Example with `proxy` true, ports 31000 (policy on) and 31001 (policy off) described,
// and listeners on 31000 and 31002: 31000 is left alone, 31002 is set and 31001 is cleared. An
// error stops the pass, leaving the ports already adjusted as they are.
base::Result<bool> Cloud::SyncProxyProtocol(const XmlElement& lb, const std::vector<Listener>& listeners, bool proxy) {
  const std::string name = lb.Text("LoadBalancerName");
  std::vector<std::string> policies;
  if (proxy) {
    // The policy must exist before a port can refer to it, hence before the loops. When `proxy` is
    // false the list stays empty, and sending it clears a port.
    UNICORV_RETURN_IF_ERROR(CreateProxyProtocolPolicy(name));
    policies = {kProxyProtocolPolicy};
  }
  bool changed = false;
  // `enabled` holds what each described port has now; `used` records whether a listener still
  // refers to that port.
  std::map<int64_t, bool> used, enabled;
  if (const auto* list = lb.Child("BackendServerDescriptions")) {
    for (const auto* b : list->All("member")) {
      int64_t port = Number(b, "InstancePort").value_or(0);
      used[port] = false;
      enabled[port] = ProxyProtocolEnabled(*b);
    }
  }
  for (const auto& l : listeners) {
    auto it = enabled.find(l.instance_port);
    // A port without a description carries no policy, so it needs a call only when the policy is
    // wanted.
    bool change = it == enabled.end() ? proxy : it->second != proxy;
    if (it != enabled.end()) used[l.instance_port] = true;
    if (!change) continue;
    UNICORV_V(2)("Adjusting AWS loadbalancer proxy protocol on node port {}. Setting to {}", l.instance_port, proxy);
    UNICORV_RETURN_IF_ERROR(SetBackendPolicies(name, l.instance_port, policies));
    changed = true;
  }
  // What is left are described ports that no listener uses any more; their policies are cleared
  // whatever `proxy` says.
  for (const auto& [port, in_use] : used) {
    if (in_use) continue;
    UNICORV_V(2)("Adjusting AWS loadbalancer proxy protocol on node port {}. Setting to false", port);
    UNICORV_RETURN_IF_ERROR(SetBackendPolicies(name, port, {}));
    changed = true;
  }
  return changed;
}

// Sends the health check only when the description differs from it in target, thresholds, timeout
// or interval, so a pass without changes makes no call. The target is protocol, port and path run
// together: "HTTP:31000/healthz", or "TCP:31000" with an empty path.
base::Status Cloud::EnsureLoadBalancerHealthCheck(const XmlElement& lb, const std::string& protocol, int64_t port,
                                                 const std::string& path) {
  const std::string name = lb.Text("LoadBalancerName");
  // With a check every 10 seconds, 6 failures in a row take an instance out after about a minute,
  // and 2 successes bring it back. The timeout has to stay below the interval.
  constexpr int64_t kHealthy = 2, kUnhealthy = 6, kTimeout = 5, kInterval = 10;
  const std::string target = fmt::format("{}:{}{}", protocol, port, path);
  // A description without a health check has nothing to match: it gets one.
  if (const XmlElement* hc = lb.Child("HealthCheck")) {
    // A missing number reads as 0, which equals none of the constants, so an incomplete health
    // check is written again.
    if (hc->Text("Target") == target && Number(hc, "HealthyThreshold").value_or(0) == kHealthy &&
        Number(hc, "UnhealthyThreshold").value_or(0) == kUnhealthy && Number(hc, "Timeout").value_or(0) == kTimeout &&
        Number(hc, "Interval").value_or(0) == kInterval) {
      return base::OkStatus();
    }
  }
  UNICORV_V(2)("Updating load-balancer health-check for {}", base::strings::Quote(name));
  auto r = api_->ELB("ConfigureHealthCheck", {{"LoadBalancerName", name},
                                              {"HealthCheck.Target", target},
                                              {"HealthCheck.HealthyThreshold", std::to_string(kHealthy)},
                                              {"HealthCheck.UnhealthyThreshold", std::to_string(kUnhealthy)},
                                              {"HealthCheck.Timeout", std::to_string(kTimeout)},
                                              {"HealthCheck.Interval", std::to_string(kInterval)}});
  if (!r.ok()) {
    return base::Status(r.status().code(),
                        fmt::format("error configuring load-balancer health-check for {}: {}", base::strings::Quote(name), r.status().message()));
  }
  return base::OkStatus();
}

// Reads the current attributes, writes the wanted ones if they differ, and returns whether it
// wrote. The caller uses the result to decide whether to describe the load balancer again.
base::Result<bool> Cloud::SyncAttributes(const std::string& name, const Attributes& want) {
  auto doc = api_->ELB("DescribeLoadBalancerAttributes", {{"LoadBalancerName", name}});
  if (!doc.ok()) {
    base::LogWarning("Unable to retrieve load balancer attributes during attribute sync");
    return doc.status();
  }
  // Compares parsed values, not the answer's text, so fields that are not parsed cannot cause an
  // update.
  if (AttributesFromAnswer(*doc) == want) return false;
  UNICORV_V(2)("Updating load-balancer attributes for {}", base::strings::Quote(name));
  auto r = api_->ELB("ModifyLoadBalancerAttributes", AttributeParams(name, want));
  if (!r.ok()) return Wrapped(r.status(), "Unable to update load balancer attributes during attribute sync: {}");
  return true;
}

}  // namespace unicorv::pkg::cloudprovider::aws
