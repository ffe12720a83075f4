/*
 * Builds the name servers and search domains for a pod from the cluster settings, the host's
 * resolver file, or a fixed fallback. GetClusterDNS reads and parses the host file, chooses the
 * source by the pod's policy, and passes the search domains through FormDNSSearch or
 * FormDNSSearchForDNSDefault; both end in FitsLimits, which cuts the list to the resolver's
 * limits. Whatever is dropped on the way is reported as a pod event and in the log.
 * CheckLimitsForResolvConf applies similar limits to the host file alone and reports to the node.
 * The methods are const and keep no state between calls.
 */
#include "pkg/corvlet/dns/dns.h"

#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/ip.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::dns {
namespace {

using machinery::runtime::Object;

// Splits at runs of white space and gives no empty fields. The views point into `line`, so they
// are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = line.find_first_not_of(base::strings::kSpace, i);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(base::strings::kSpace, start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    i = end;
  }
  return out;
}

// The length of the domains joined by single spaces: two of 127 characters give 127 + 127 + 1 =
// 255. The empty list is handled apart, because size() - 1 would wrap around.
size_t LineLength(const std::vector<std::string>& l) {
  size_t n = 0;
  for (const auto& d : l) n += d.size();
  return l.empty() ? 0 : n + l.size() - 1;
}

// A "ClusterFirst" pod on the host's network does not count; it has to ask for
// "ClusterFirstWithHostNet" by name.
bool ClusterPolicy(const v1::Pod& pod) {
  return (pod.Spec.DNSPolicy == "ClusterFirst" && !pod.Spec.HostNetwork) ||
         pod.Spec.DNSPolicy == "ClusterFirstWithHostNet";
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view content) {
  ResolvConf out;
  for (auto raw : base::strings::Split(content, '\n')) {
    auto f = Fields(raw);
    // Only a '#' at the start of the first field makes a comment. Later on it is an ordinary
    // field: "search c # d" gives the domains "c", "#" and "d".
    if (f.empty() || f[0].starts_with('#')) continue;
    if (f[0] == "nameserver" && f.size() >= 2) out.nameservers.emplace_back(f[1]);
    // assign() replaces the domains of an earlier line, so a bare "search" clears them.
    if (f[0] == "search") out.searches.assign(f.begin() + 1, f.end());
  }
  return out;
}

Configurer::Configurer(std::shared_ptr<client::tools::record::EventRecorder> recorder, v1::ObjectReference node_ref,
                       std::vector<std::string> cluster_dns, std::string cluster_domain, std::string resolver_config)
    : recorder_(std::move(recorder)),
      node_ref_(std::move(node_ref)),
      cluster_dns_(std::move(cluster_dns)),
      cluster_domain_(std::move(cluster_domain)),
      resolver_config_(std::move(resolver_config)) {}

void Configurer::PodWarning(const v1::Pod& pod, const std::string& reason, const std::string& message) const {
  // Without a recorder events are dropped silently; log lines are still written by the callers
  // that have them.
  if (recorder_) recorder_->Event(Object::From(pod), "Warning", reason, message);
}

void Configurer::NodeWarning(const std::string& reason, const std::string& message) const {
  if (recorder_) recorder_->Event(Object::From(node_ref_), "Warning", reason, message);
}

// Keeps the first of equal domains and the order of the rest. Each repeat gives a warning of its
// own.
std::vector<std::string> Configurer::OmitDuplicates(const v1::Pod& pod, const std::vector<std::string>& l) const {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& d : l) {
    if (seen.insert(d).second) {
      out.push_back(d);
      continue;
    }
    std::string msg = fmt::format(
        "Found and omitted duplicated dns domain in host search line: '{}' during merging with cluster dns domains", d);
    PodWarning(pod, "DNSSearchForming", msg);
    base::LogError("{}", msg);
  }
  return out;
}

std::vector<std::string> Configurer::FitsLimits(const v1::Pod& pod, std::vector<std::string> l) const {
  bool exceeded = false;
  // The count is cut before the length is measured, so the length check sees only domains that
  // could still be used. Both cut from the end, where the least preferred domains stand.
  if (l.size() > kMaxDNSSearchPaths) {
    l.resize(kMaxDNSSearchPaths);
    exceeded = true;
  }
  if (LineLength(l) > kMaxDNSSearchListChars) {
    // Whole domains are removed until the line fits. A single domain of more than 255 characters
    // leaves an empty list.
    exceeded = true;
    while (!l.empty() && LineLength(l) > kMaxDNSSearchListChars) l.pop_back();
  }
  if (exceeded) {
    // Built after both cuts, so one message shows the line as finally applied.
    std::string msg = fmt::format(
        "Search Line limits were exceeded, some dns names have been omitted, the applied search line is: {}",
        base::strings::Join(l, " "));
    PodWarning(pod, "DNSSearchForming", msg);
    base::LogError("{}", msg);
  }
  return l;
}

std::vector<std::string> Configurer::FormDNSSearch(const std::vector<std::string>& host, const v1::Pod& pod) const {
  // Without a cluster domain there is nothing to merge, and repeats in the host's list stay as
  // they are.
  if (cluster_domain_.empty()) return FitsLimits(pod, host);
  // The cluster's domains go first, so the limits cut the host's before them, and a host domain
  // equal to one of them is the copy that is omitted. With 5 host domains the list has 8 entries
  // and the host's last two are lost.
  std::vector<std::string> l = {fmt::format("{}.svc.{}", pod.ObjectMeta.Namespace, cluster_domain_),
                                fmt::format("svc.{}", cluster_domain_), cluster_domain_};
  l.insert(l.end(), host.begin(), host.end());
  return FitsLimits(pod, OmitDuplicates(pod, l));
}

std::vector<std::string> Configurer::FormDNSSearchForDNSDefault(const std::vector<std::string>& host,
                                                                const v1::Pod& pod) const {
  return FitsLimits(pod, host);
}

std::vector<std::string> ClusterDNSAddresses(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& entry : configured) {
    auto ip = machinery::util::net::ParseIP(entry);
    if (!ip) {
      base::LogWarning("Invalid clusterDNS ip '{}'", base::strings::Quote(entry));
      continue;
    }
    // The parsed address is written back, not the configured text: "fd00::0:a" becomes "fd00::a".
    out.push_back(ip->to_string());
  }
  return out;
}

base::Result<PodDNS> Configurer::GetClusterDNS(const v1::Pod& pod) const {
  ResolvConf host;
  // Read before the policy is looked at, since cluster pods take the host's search domains as
  // well. An unreadable file therefore fails the call under any policy.
  if (!resolver_config_.empty()) {
    UNICORV_ASSIGN_OR_RETURN(std::string content, base::ReadFile(resolver_config_));
    host = ParseResolvConf(content);
  }
  bool cluster = ClusterPolicy(pod);
  if (cluster && cluster_dns_.empty()) {
    const std::string& policy = pod.Spec.DNSPolicy;
    PodWarning(pod, "MissingClusterDNS",
               fmt::format("corvlet does not have ClusterDNS IP configured and cannot create Pod using {} policy. "
                           "Falling back to DNSDefault policy.",
                           base::strings::Quote(policy)));
    NodeWarning("MissingClusterDNS",
                fmt::format("corvlet does not have ClusterDNS IP configured and cannot create Pod using {} policy. "
                            "pod: {}. Falling back to DNSDefault policy.",
                            base::strings::Quote(policy), base::strings::Quote(util::format::Pod(pod))));
    // From here the pod is treated like one with a host policy: it gets the host file's settings,
    // or the fixed pair below if no file is configured.
    cluster = false;
  }
  if (cluster) return PodDNS{cluster_dns_, FormDNSSearch(host.searches, pod), true};
  if (!resolver_config_.empty()) return PodDNS{host.nameservers, FormDNSSearchForDNSDefault(host.searches, pod), false};
  // No host file: the loopback address as server and the DNS root as the only search domain.
  return PodDNS{{"127.0.0.1"}, {"."}, false};
}

void Configurer::CheckLimitsForResolvConf() const {
  // Returns void, so the `return report(...)` lines below report and leave; one call gives at most
  // one report.
  auto report = [&](const std::string& text) {
    NodeWarning("checkLimitsForResolvConf", text);
    base::LogError("checkLimitsForResolvConf: {}", text);
  };
  auto content = base::ReadFile(resolver_config_);
  if (!content.ok()) return report(content.status().message());
  ResolvConf host = ParseResolvConf(*content);
  // Leaves room for the three domains FormDNSSearch puts in front: with a cluster domain the host
  // may have 6 - 3 = 3, without one all 6.
  size_t limit = cluster_domain_.empty() ? kMaxDNSSearchPaths : kMaxDNSSearchPaths - 3;
  if (host.searches.size() > limit)
    return report(fmt::format("Resolv.conf file '{}' contains search line consisting of more than {} domains!",
                              resolver_config_, limit));
  if (LineLength(host.searches) > kMaxDNSSearchListChars)
    report(fmt::format("Resolv.conf file '{}' contains search line which length is more than allowed {} chars!",
                       resolver_config_, kMaxDNSSearchListChars));
}

}  // namespace unicorv::pkg::corvlet::dns
