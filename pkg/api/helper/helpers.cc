/*
 * Answers questions about API objects and makes small edits to them: resource totals and service
 * class of a pod's containers, taints against tolerations, typed values from annotations, and
 * source ranges, health-check ports and endpoint subsets of services. The functions keep no
 * changing state; each works on what the caller passes and gives back a value, a changed copy or
 * an edit through a pointer. AddOrMax, Lookup and AddNet carry rules that several of them share.
 * Annotation decoders and range parsers return malformed text as an error, while the health-check
 * port and external-traffic readers log it and carry on with 0 or false.
 */
#include "pkg/api/helper/helpers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "base/log.h"
#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/text.h"
#include "base/strings/text.h"

namespace unicorv::pkg::api::helper {

namespace resource = machinery::api::resource;
namespace net = machinery::util::net;
namespace labels = machinery::labels;
namespace reflect = machinery::reflect;

namespace {

// A missing resource reads as zero, so callers need no separate test for absence. The absent
// format applies to that zero alone; a stored quantity keeps its own.
Quantity Get(const ResourceList& l, const char* name, Format absent) {
  auto it = l.find(name);
  if (it != l.end()) return it->second;
  return Quantity(0, 0, absent);
}

using base::strings::Split;
using base::strings::TrimSpace;

// Annotation payloads match member names regardless of case.
template <typename T>
base::Status DecodeAnnotation(const std::string& text, T* out) {
  reflect::JsonDecodeOptions opts;
  opts.case_insensitive_fallback = true;
  return reflect::FromJson(text, out, opts);
}

// Null means the key is missing, which differs from a key whose value is empty. The pointer refers
// into the map and lasts only as long as that entry.
const std::string* Lookup(const Annotations& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? nullptr : &it->second;
}

bool IsSupportedQOSResource(const std::string& name) { return name == kResourceCPU || name == kResourceMemory; }

// Merges from into the target by name. A name the target lacks is copied in either mode; otherwise
// the amounts are added, or with max the larger one stays. For cpu 200m in the target and 300m in
// from, the result is 500m when adding and 300m with max.
void AddOrMax(ResourceList* into, const ResourceList& from, bool max) {
  for (const auto& [name, q] : from) {
    auto it = into->find(name);
    if (it == into->end()) {
      into->emplace(name, q);
    } else if (!max) {
      it->second.Add(q);
    } else if (q.Cmp(it->second) > 0) {
      it->second = q;
    }
  }
}

// The source ranges are a set: a network written twice, or once with host
// bits, is one range (one firewall or security rule, not two).
void AddNet(std::vector<net::IPNet>* nets, const net::IPNet& n) {
  // Ranges are compared by their printed form, so two spellings that print alike count as one and
  // the first keeps its place.
  std::string text = n.String();
  for (const auto& have : *nets) {
    if (have.String() == text) return;
  }
  nets->push_back(n);
}

}  // namespace

// Gives "apps" for "apps/v1" and an empty group for a bare "v1".
std::string GetGroup(std::string_view v) {
  size_t i = v.find('/');
  return i == std::string_view::npos ? std::string() : std::string(v.substr(0, i));
}

// Gives "v1" for both "apps/v1" and "v1": without a slash the only part is the version.
std::string GetVersion(std::string_view v) {
  auto parts = Split(v, '/');
  if (parts.size() == 2) return std::string(parts[1]);
  return std::string(parts.back());
}

Quantity Cpu(const ResourceList& l) { return Get(l, kResourceCPU, Format::kDecimalSI); }
Quantity Memory(const ResourceList& l) { return Get(l, kResourceMemory, Format::kBinarySI); }
Quantity Pods(const ResourceList& l) { return Get(l, kResourcePods, Format::kUnset); }
Quantity NvidiaGPU(const ResourceList& l) { return Get(l, kResourceNvidiaGPU, Format::kUnset); }
Quantity StorageOverlay(const ResourceList& l) { return Get(l, kResourceStorageOverlay, Format::kUnset); }

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsOpaqueIntResourceName(std::string_view name) { return name.rfind(kResourceOpaqueIntPrefix, 0) == 0; }

const std::set<std::string>& LimitTypeNames() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::set<std::string> names{kLimitTypePod, kLimitTypeContainer, kLimitTypePersistentVolumeClaim};
  return names;
}

// The order is fixed and duplicates collapse: ReadWriteMany, ReadWriteOnce, ReadWriteMany gives
// "RWO,RWX". Unknown modes are dropped.
std::string GetAccessModesAsString(const std::vector<std::string>& modes) {
  auto has = [&](const char* m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  std::vector<std::string> out;
  if (has(kReadWriteOnce)) out.push_back("RWO");
  if (has(kReadOnlyMany)) out.push_back("ROX");
  if (has(kReadWriteMany)) out.push_back("RWX");
  return fmt::format("{}", fmt::join(out, ","));
}

// Unlike GetAccessModesAsString, this keeps the order and the duplicates of the text. Blanks
// around a part are trimmed and unknown abbreviations are skipped without an error.
std::vector<std::string> GetAccessModesFromString(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto& part : Split(text, ',')) {
    std::string_view m = TrimSpace(part);
    if (m == "RWO") out.push_back(kReadWriteOnce);
    else if (m == "ROX") out.push_back(kReadOnlyMany);
    else if (m == "RWX") out.push_back(kReadWriteMany);
  }
  return out;
}

std::map<std::string, std::string> NonConvertibleFields(const std::map<std::string, std::string>& a) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : a) {
    if (k.rfind(kNonConvertibleAnnotationPrefix, 0) == 0) out.emplace(k, v);
  }
  return out;
}

// The pointer refers into the status's own vector, so the caller can edit the condition in place
// but must not use it after the vector grows. A null status and a missing type both give -1 and
// null.
std::pair<int, PodCondition*> GetPodCondition(PodStatus* status, std::string_view type) {
  if (status == nullptr) return {-1, nullptr};
  for (size_t i = 0; i < status->Conditions.size(); ++i) {
    if (status->Conditions[i].Type == type) return {static_cast<int>(i), &status->Conditions[i]};
  }
  return {-1, nullptr};
}

std::pair<int, const PodCondition*> GetPodCondition(const PodStatus* status, std::string_view type) {
  // The other overload only reads, and the pointer becomes const again on return, so nothing is
  // written through the cast.
  auto [i, c] = GetPodCondition(const_cast<PodStatus*>(status), type);
  return {i, c};
}

bool IsPodReadyConditionTrue(const PodStatus& status) {
  auto [i, c] = GetPodCondition(&status, kPodReady);
  // A pod without the condition counts as not ready.
  return c != nullptr && c->Status == kConditionTrue;
}

// Adds the condition or replaces the one of the same type, and returns whether anything changed.
// The status must not be null here, although GetPodCondition accepts that.
bool UpdatePodCondition(PodStatus* status, PodCondition condition, const metav1::Time& now) {
  condition.LastTransitionTime = now;
  auto [i, old] = GetPodCondition(status, condition.Type);
  if (old == nullptr) {
    status->Conditions.push_back(std::move(condition));
    return true;
  }
  // The transition time marks a change of Status, not of any other field. Going from True to True
  // with a new message keeps the old time yet returns true. This must run before the comparison
  // below, or the fresh time would make every repeat look like a change.
  if (condition.Status == old->Status) condition.LastTransitionTime = old->LastTransitionTime;
  bool same = condition.Status == old->Status && condition.Reason == old->Reason &&
              condition.Message == old->Message && condition.LastProbeTime == old->LastProbeTime &&
              condition.LastTransitionTime == old->LastTransitionTime;
  *old = std::move(condition);
  return !same;
}

std::pair<ContainerStatus, bool> GetContainerStatus(const std::vector<ContainerStatus>& statuses,
                                                    std::string_view name) {
  for (const auto& s : statuses) {
    if (s.Name == name) return {s, true};
  }
  return {ContainerStatus{}, false};
}

// Zero amounts are skipped as if absent, and only cpu and memory count. Nothing left at all means
// best effort. Guaranteed needs both limits on every container and totals of requests equal to
// totals of limits; the rest is burstable. With limits of cpu 1 and memory 1Gi but a single
// request of cpu 500m, the cpu totals differ, so the result is burstable.
std::string QOSOfContainers(const std::vector<Container>& containers) {
  ResourceList requests, limits;
  bool guaranteed = true;
  for (const auto& c : containers) {
    for (const auto& [name, q] : c.Resources.Requests) {
      if (!IsSupportedQOSResource(name) || q.IsZero()) continue;
      AddOrMax(&requests, {{name, q}}, false);
    }
    // Collected anew for each container: one container lacking a cpu or memory limit rules out
    // guaranteed, even if the totals of the pod agree.
    std::set<std::string> found;
    for (const auto& [name, q] : c.Resources.Limits) {
      if (!IsSupportedQOSResource(name) || q.IsZero()) continue;
      found.insert(name);
      AddOrMax(&limits, {{name, q}}, false);
    }
    if (!found.count(kResourceCPU) || !found.count(kResourceMemory)) guaranteed = false;
  }
  if (requests.empty() && limits.empty()) return kQOSBestEffort;
  if (guaranteed) {
    for (const auto& [name, req] : requests) {
      auto it = limits.find(name);
      if (it == limits.end() || it->second.Cmp(req) != 0) {
        guaranteed = false;
        break;
      }
    }
  }
  // The loop above visits requests only, so a limit with no request shows up just in the sizes.
  // Limits for cpu and memory with no requests give 0 against 2, hence burstable.
  if (guaranteed && requests.size() == limits.size()) return kQOSGuaranteed;
  return kQOSBurstable;
}

std::pair<ResourceList, ResourceList> RequestsAndLimitsOf(const std::vector<Container>& containers,
                                                          const std::vector<Container>& init) {
  ResourceList reqs, limits;
  for (const auto& c : containers) {
    AddOrMax(&reqs, c.Resources.Requests, false);
    AddOrMax(&limits, c.Resources.Limits, false);
  }
  // Init containers are compared one by one with the sum of the regular ones, so this loop has to
  // come second. Regular requests of 200m and 300m make 500m: an init container asking 400m leaves
  // that alone, one asking 800m raises it to 800m.
  for (const auto& c : init) {
    AddOrMax(&reqs, c.Resources.Requests, true);
    AddOrMax(&limits, c.Resources.Limits, true);
  }
  return {std::move(reqs), std::move(limits)};
}

int64_t ResourceRequestOf(const std::vector<Container>& containers, const std::vector<Container>& init,
                          std::string_view resource) {
  // A pod takes one unit of this resource whatever its containers request.
  if (resource == kResourcePods) return 1;
  auto amount = [&](const Container& c) -> int64_t {
    auto it = c.Resources.Requests.find(std::string(resource));
    if (it == c.Resources.Requests.end()) return 0;
    // Cpu is returned in thousandths and everything else in whole units, so callers must not mix
    // the two. A request of 1500m gives 1500.
    return resource == kResourceCPU ? it->second.MilliValue() : it->second.Value();
  };
  int64_t total = 0;
  for (const auto& c : containers) total += amount(c);
  // The same rule as in RequestsAndLimitsOf: the largest single init container against the sum of
  // the others.
  for (const auto& c : init) total = std::max(total, amount(c));
  return total;
}

base::Result<std::string> ExtractContainerResourceValue(const ResourceFieldSelector& fs, const Container& c) {
  auto lookup = [](const ResourceList& l, const char* name) {
    auto it = l.find(name);
    return it == l.end() ? Quantity() : it->second;
  };
  // Rounds up, so a part of a unit is reported as a whole one.
  auto ceil_div = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
  };
  const Quantity one = Quantity::FromInt(1, Format::kDecimalSI);
  // A zero divisor stands for one, which also keeps an unset selector from dividing by zero.
  const Quantity divisor = fs.Divisor.IsZero() ? one : fs.Divisor;
  const std::string& r = fs.Resource;
  if (r == "limits.cpu" || r == "requests.cpu") {
    const auto& l = r == "limits.cpu" ? c.Resources.Limits : c.Resources.Requests;
    // Both sides are in thousandths, so their ratio is in units of the divisor. For 1500m, a
    // divisor of 1 gives 1500/1000, rounded up to "2", and a divisor of 1m gives "1500". A missing
    // resource reads as zero and gives "0".
    return std::to_string(ceil_div(lookup(l, kResourceCPU).MilliValue(), divisor.MilliValue()));
  }
  if (r == "limits.memory" || r == "requests.memory") {
    const auto& l = r == "limits.memory" ? c.Resources.Limits : c.Resources.Requests;
    return std::to_string(ceil_div(lookup(l, kResourceMemory).Value(), divisor.Value()));
  }
  return base::InvalidArgument(fmt::format("Unsupported container resource : {}", r));
}

base::Result<std::string> ExtractResourceValueIn(const ResourceFieldSelector& fs, const std::vector<Container>& cs,
                                                 std::string_view container_name,
                                                 const ResourceList* allocatable) {
  for (const auto& c : cs) {
    if (c.Name != container_name) continue;
    if (allocatable == nullptr) return ExtractContainerResourceValue(fs, c);
    // The defaults go into a copy because the caller's containers are const. With no cpu limit set
    // and 4 allocatable, limits.cpu comes out as "4" for a divisor of 1. Passing null for
    // allocatable skips this step.
    Container copy = c;
    MergeContainerResourceLimits(&copy, *allocatable);
    return ExtractContainerResourceValue(fs, copy);
  }
  return base::NotFound(fmt::format("container {} not found", container_name));
}

// Fills in only cpu and memory limits that are absent or zero; requests are left alone. A resource
// that the allocatable list lacks stays as it was.
void MergeContainerResourceLimits(Container* c, const ResourceList& allocatable) {
  for (const char* name : {kResourceCPU, kResourceMemory}) {
    auto lim = c->Resources.Limits.find(name);
    if (lim != c->Resources.Limits.end() && !lim->second.IsZero()) continue;
    auto a = allocatable.find(name);
    if (a != allocatable.end()) c->Resources.Limits[name] = a->second;
  }
}

bool TolerationsTolerateTaint(const std::vector<Toleration>& tolerations, const Taint& taint) {
  for (const auto& t : tolerations) {
    if (t.ToleratesTaint(taint)) return true;
  }
  return false;
}

// Every taint that passes the filter needs at least one matching toleration, so an empty or fully
// filtered list gives true. With no filter set, all taints are considered.
bool TolerationsTolerateTaintsWithFilter(const std::vector<Toleration>& tolerations,
                                         const std::vector<Taint>& taints, const TaintFilter& filter) {
  for (const auto& taint : taints) {
    if (filter && !filter(taint)) continue;
    if (!TolerationsTolerateTaint(tolerations, taint)) return false;
  }
  return true;
}

bool TaintExists(const std::vector<Taint>& taints, const Taint& taint) {
  for (const auto& t : taints) {
    if (t.MatchTaint(taint)) return true;
  }
  return false;
}

// On success the result runs parallel to the taints: entry i is the first toleration that covers
// taint i, so one toleration may appear several times. A single uncovered taint gives false and an
// empty list, not the matches found so far.
std::pair<bool, std::vector<Toleration>> GetMatchingTolerations(const std::vector<Taint>& taints,
                                                               const std::vector<Toleration>& tolerations) {
  if (taints.empty()) return {true, {}};
  if (tolerations.empty()) return {false, {}};
  std::vector<Toleration> out;
  for (const auto& taint : taints) {
    auto it = std::find_if(tolerations.begin(), tolerations.end(),
                           [&](const Toleration& t) { return t.ToleratesTaint(taint); });
    if (it == tolerations.end()) return {false, {}};
    out.push_back(*it);
  }
  return {true, std::move(out)};
}

// Works on a copy and leaves the given node alone. The first taint that matches is replaced, and
// with no match the new one is appended. The flag is false only when an equal taint was already
// there, which lets a caller skip a needless write.
std::pair<Node, bool> AddOrUpdateTaint(const Node& node, const Taint& taint) {
  Node copy = node;
  auto& taints = copy.Spec.Taints;
  for (auto& t : taints) {
    if (!t.MatchTaint(taint)) continue;
    if (t == taint) return {std::move(copy), false};
    t = taint;
    return {std::move(copy), true};
  }
  taints.push_back(taint);
  return {std::move(copy), true};
}

// Erases every matching taint, again in a copy; the change in size tells whether there was one.
std::pair<Node, bool> RemoveTaint(const Node& node, const Taint& taint) {
  Node copy = node;
  auto& taints = copy.Spec.Taints;
  size_t before = taints.size();
  taints.erase(std::remove_if(taints.begin(), taints.end(), [&](const Taint& t) { return t.MatchTaint(taint); }),
               taints.end());
  bool removed = taints.size() != before;
  return {std::move(copy), removed};
}

// Follows the same steps as AddOrUpdateTaint but edits the caller's list directly.
bool AddOrUpdateTolerationInList(std::vector<Toleration>* list, const Toleration& t) {
  for (auto& old : *list) {
    if (!old.MatchToleration(t)) continue;
    if (old == t) return false;
    old = t;
    return true;
  }
  list->push_back(t);
  return true;
}

base::Result<labels::Selector> NodeSelectorRequirementsAsSelector(const std::vector<NodeSelectorRequirement>& reqs) {
  // No requirements select nothing. Without this return, the empty list would go on to an empty
  // selector at the end.
  if (reqs.empty()) return labels::Selector::Nothing();
  labels::Requirements out;
  for (const auto& r : reqs) {
    std::string op;
    if (r.Operator == kNodeSelectorOpIn) op = labels::kIn;
    else if (r.Operator == kNodeSelectorOpNotIn) op = labels::kNotIn;
    else if (r.Operator == kNodeSelectorOpExists) op = labels::kExists;
    else if (r.Operator == kNodeSelectorOpDoesNotExist) op = labels::kDoesNotExist;
    else if (r.Operator == kNodeSelectorOpGt) op = labels::kGreaterThan;
    else if (r.Operator == kNodeSelectorOpLt) op = labels::kLessThan;
    else return base::InvalidArgument(fmt::format("{} is not a valid node selector operator", net::Quote(r.Operator)));
    // Stops at the first requirement that cannot be built, so no partial selector is returned.
    UNICORV_ASSIGN_OR_RETURN(labels::Requirement req, labels::NewRequirement(r.Key, op, r.Values));
    out.push_back(std::move(req));
  }
  return labels::Selector().Add(out);
}

base::Result<std::vector<Toleration>> GetTolerationsFromPodAnnotations(const Annotations& a) {
  std::vector<Toleration> out;
  const std::string* v = Lookup(a, kTolerationsAnnotationKey);
  // An empty annotation counts as no tolerations and never reaches the JSON decoder.
  if (v == nullptr || v->empty()) return out;
  UNICORV_RETURN_IF_ERROR(DecodeAnnotation(*v, &out));
  return out;
}

base::Result<std::optional<Affinity>> GetAffinityFromPodAnnotations(const Annotations& a) {
  const std::string* v = Lookup(a, kAffinityAnnotationKey);
  // An empty optional tells the caller that no affinity was given, as opposed to one that was
  // decoded but has no terms.
  if (v == nullptr || v->empty()) return std::optional<Affinity>();
  Affinity out;
  UNICORV_RETURN_IF_ERROR(DecodeAnnotation(*v, &out));
  return std::optional<Affinity>(std::move(out));
}

base::Result<std::vector<Taint>> GetTaintsFromNodeAnnotations(const Annotations& a) {
  std::vector<Taint> out;
  const std::string* v = Lookup(a, kTaintsAnnotationKey);
  if (v == nullptr) return out;
  UNICORV_RETURN_IF_ERROR(DecodeAnnotation(*v, &out));
  return out;
}

base::Result<AvoidPods> GetAvoidPodsFromNodeAnnotations(const Annotations& a) {
  AvoidPods out;
  const std::string* v = Lookup(a, kPreferAvoidPodsAnnotationKey);
  if (v == nullptr) return out;
  UNICORV_RETURN_IF_ERROR(DecodeAnnotation(*v, &out));
  return out;
}

base::Result<std::optional<NodeAffinity>> GetStorageNodeAffinityFromAnnotation(const Annotations& a) {
  const std::string* v = Lookup(a, kAlphaStorageNodeAffinityAnnotation);
  if (v == nullptr || v->empty()) return std::optional<NodeAffinity>();
  NodeAffinity out;
  UNICORV_RETURN_IF_ERROR(DecodeAnnotation(*v, &out));
  return std::optional<NodeAffinity>(std::move(out));
}

base::Result<std::vector<Sysctl>> SysctlsFromPodAnnotation(std::string_view value) {
  std::vector<Sysctl> out;
  if (value.empty()) return out;
  for (const auto& entry : Split(value, ',')) {
    auto parts = Split(entry, '=');
    // Each entry needs exactly one "=" and a name before it; the value itself is not checked.
    // "a=1,b=2" gives two pairs, while "a" alone fails and takes the whole annotation with it.
    if (parts.size() != 2 || parts[0].empty()) {
      return base::InvalidArgument(fmt::format("sysctl {} not of the format sysctl_name=value", net::Quote(entry)));
    }
    out.push_back({std::string(parts[0]), std::string(parts[1])});
  }
  return out;
}

base::Result<std::pair<std::vector<Sysctl>, std::vector<Sysctl>>> SysctlsFromPodAnnotations(const Annotations& a) {
  // A missing annotation turns into empty text, which SysctlsFromPodAnnotation reads as an empty
  // list.
  auto value = [&](const char* key) {
    const std::string* v = Lookup(a, key);
    return v ? *v : std::string();
  };
  UNICORV_ASSIGN_OR_RETURN(auto safe, SysctlsFromPodAnnotation(value(kSysctlsPodAnnotationKey)));
  UNICORV_ASSIGN_OR_RETURN(auto unsafe, SysctlsFromPodAnnotation(value(kUnsafeSysctlsPodAnnotationKey)));
  return std::make_pair(std::move(safe), std::move(unsafe));
}

base::Result<std::vector<net::IPNet>> GetLoadBalancerSourceRanges(const Service& s) {
  std::vector<net::IPNet> out;
  const auto& specified = s.Spec.LoadBalancerSourceRanges;
  // A non-empty list in the spec wins outright; the annotation is then not read, nor merged in.
  if (!specified.empty()) {
    for (const auto& r : specified) {
      auto cidr = net::ParseCIDR(TrimSpace(r));
      if (!cidr.ok()) {
        return base::InvalidArgument(fmt::format(
            "service.Spec.LoadBalancerSourceRanges: [{}] is not valid. Expecting a list of IP ranges. For example, "
            "10.0.0.0/24. Error msg: {}",
            fmt::join(specified, " "), cidr.status().message()));
      }
      AddNet(&out, cidr->net);
    }
    return out;
  }
  const std::string* v = Lookup(s.ObjectMeta.Annotations, kAnnotationLoadBalancerSourceRanges);
  std::string value(TrimSpace(v ? *v : std::string()));
  // With neither source set, or an annotation of blanks only, the service is open to all IPv4
  // addresses.
  if (value.empty()) value = "0.0.0.0/0";
  for (const auto& part : Split(value, ',')) {
    auto cidr = net::ParseCIDR(TrimSpace(part));
    if (!cidr.ok()) {
      return base::InvalidArgument(
          fmt::format("{}: {} is not valid. Expecting a comma-separated list of source IP ranges. For example, "
                      "10.0.0.0/24,192.168.2.0/24",
                      kAnnotationLoadBalancerSourceRanges, value));
    }
    AddNet(&out, cidr->net);
  }
  return out;
}

// One such entry is enough, whatever else the list holds. It is also what
// GetLoadBalancerSourceRanges returns when nothing is configured.
bool IsAllowAll(const std::vector<net::IPNet>& nets) {
  for (const auto& n : nets) {
    if (n.String() == "0.0.0.0/0") return true;
  }
  return false;
}

bool RequestsOnlyLocalTraffic(const Service& s) {
  if (s.Spec.Type != kServiceTypeLoadBalancer && s.Spec.Type != kServiceTypeNodePort) return false;
  // If the annotation is present it decides alone, and the spec field is not consulted. An unknown
  // value is logged and counts as not local.
  if (const std::string* v = Lookup(s.ObjectMeta.Annotations, kBetaAnnotationExternalTraffic)) {
    if (*v == kAnnotationValueExternalTrafficLocal) return true;
    if (*v != kAnnotationValueExternalTrafficGlobal) {
      // Quoted with escapes: the value is the user's text and must not
      // start a log line of its own.
      base::LogError("Invalid value for annotation {}: {}", kBetaAnnotationExternalTraffic, net::Quote(*v));
    }
    return false;
  }
  return s.Spec.ExternalTrafficPolicy == kExternalTrafficPolicyLocal;
}

bool NeedsHealthCheck(const Service& s) {
  return s.Spec.Type == kServiceTypeLoadBalancer && RequestsOnlyLocalTraffic(s);
}

int32_t GetServiceHealthCheckNodePort(const Service& s) {
  const std::string* v = Lookup(s.ObjectMeta.Annotations, kBetaAnnotationHealthCheckNodePort);
  // The spec field is used only when the annotation is missing. An annotation that cannot be
  // parsed yields 0 and does not fall back to the spec.
  if (v == nullptr) return s.Spec.HealthCheckNodePort;
  // The value is quoted with escapes: an annotation is the user's text and
  // must not start a log line of its own.
  auto n = base::strings::ParseDecimalInt(*v);
  if (!n) {
    base::LogError("Failed to parse annotation {}: parsing {}: invalid syntax", kBetaAnnotationHealthCheckNodePort,
                   net::Quote(*v));
    return 0;
  }
  // Checked before narrowing: 2147483648 is one past the largest int32_t and would otherwise turn
  // into another number in the cast.
  if (*n < INT32_MIN || *n > INT32_MAX) {
    base::LogError("Failed to parse annotation {}: parsing {}: value out of range",
                   kBetaAnnotationHealthCheckNodePort, net::Quote(*v));
    return 0;
  }
  return static_cast<int32_t>(*n);
}

void SetServiceHealthCheckNodePort(Service* s, int32_t port) {
  auto& a = s->ObjectMeta.Annotations;
  // The external-traffic annotation decides where the port is kept: without it the port goes into
  // the spec, with it into the health-check annotation. Port 0 removes that annotation, after
  // which the getter reads the spec field again.
  if (!a.count(kBetaAnnotationExternalTraffic)) {
    s->Spec.HealthCheckNodePort = port;
    return;
  }
  if (port == 0) a.erase(kBetaAnnotationHealthCheckNodePort);
  else a[kBetaAnnotationHealthCheckNodePort] = std::to_string(port);
}

std::pair<std::string, int32_t> GetServiceHealthCheckPathPort(const Service& s) {
  if (!NeedsHealthCheck(s)) return {"", 0};
  int32_t port = GetServiceHealthCheckNodePort(s);
  // Port 0 means no port was assigned or its annotation was unusable. The caller gets the same
  // empty path and 0 as for a service that needs no check.
  if (port == 0) return {"", 0};
  return {"/healthz", port};
}

bool LoadBalancerStatusEqual(const LoadBalancerStatus& a, const LoadBalancerStatus& b) {
  return a.Ingress == b.Ingress;
}

LoadBalancerStatus LoadBalancerStatusDeepCopy(const LoadBalancerStatus& s) { return s; }

base::Result<int32_t> FindPortIn(const std::vector<Container>& containers, const std::string& uid,
                                 const ServicePort& port) {
  const IntOrString& t = port.TargetPort;
  // A numeric target is returned as it is, without checking that a container exposes it.
  if (t.type == machinery::util::intstr::Type::kInt) return t.intVal;
  for (const auto& c : containers) {
    for (const auto& p : c.Ports) {
      // Name and protocol must both match, so a UDP port called "http" is passed over when the
      // service port is TCP. The first match in container order wins; the uid serves only for the
      // error text.
      if (p.Name == t.strVal && p.Protocol == port.Protocol) return p.ContainerPort;
    }
  }
  return base::InvalidArgument(fmt::format("no suitable port for manifest: {}", uid));
}

std::vector<EndpointSubset> RepackSubsets(const std::vector<EndpointSubset>& subsets) {
  using AddrKey = std::pair<std::string, std::string>;  // IP, target UID
  auto key_of = [](const EndpointAddress& a) {
    // The target UID is part of the key, so two targets sharing one IP remain separate addresses.
    return AddrKey{a.IP, a.TargetRef ? a.TargetRef->UID : std::string()};
  };
  auto port_key = [](const EndpointPort& p) { return std::make_tuple(p.Name, p.Port, p.Protocol); };
  std::map<AddrKey, EndpointAddress> addrs;
  std::map<std::tuple<std::string, int32_t, std::string>, std::pair<EndpointPort, std::map<AddrKey, bool>>> ports;
  for (const auto& ss : subsets) {
    for (const auto& p : ss.Ports) {
      auto& entry = ports[port_key(p)];
      entry.first = p;
      auto note = [&](const EndpointAddress& a, bool ready) {
        AddrKey k = key_of(a);
        // The first copy of an address is kept and supplies its other fields wherever the key
        // appears in the output.
        addrs.try_emplace(k, a);
        auto [it, fresh] = entry.second.try_emplace(k, ready);
        // Ready under any subset wins over not ready.
        if (!fresh && ready) it->second = true;
      };
      for (const auto& a : ss.Addresses) note(a, true);
      for (const auto& a : ss.NotReadyAddresses) note(a, false);
    }
  }
  // Ports with the same addresses and readiness share one subset.
  std::map<std::map<AddrKey, bool>, std::vector<EndpointPort>> groups;
  // The whole map is the key, readiness included: two ports with the same addresses stay apart if
  // one address is ready under only one of them.
  for (auto& [k, entry] : ports) groups[entry.second].push_back(entry.first);
  std::vector<EndpointSubset> out;
  for (auto& [set, group_ports] : groups) {
    EndpointSubset s;
    // The lookup cannot miss, since every key noted for a port was also entered in addrs.
    for (const auto& [k, ready] : set) (ready ? s.Addresses : s.NotReadyAddresses).push_back(addrs.at(k));
    s.Ports = group_ports;
    out.push_back(std::move(s));
  }
  // Address and port order already follow the map keys; order subsets by
  // their content so that equal inputs give equal outputs.
  std::sort(out.begin(), out.end(), [](const EndpointSubset& a, const EndpointSubset& b) {
    // A subset that cannot be encoded compares as empty text.
    return reflect::ToJson(a).value_or("") < reflect::ToJson(b).value_or("");
  });
  return out;
}

// Works like GetPodCondition, with a read-only pointer into the status's vector.
std::pair<int, const NodeCondition*> GetNodeCondition(const NodeStatus* status, std::string_view type) {
  if (status == nullptr) return {-1, nullptr};
  for (size_t i = 0; i < status->Conditions.size(); ++i) {
    if (status->Conditions[i].Type == type) return {static_cast<int>(i), &status->Conditions[i]};
  }
  return {-1, nullptr};
}

void AddToNodeAddresses(std::vector<NodeAddress>* addresses, const std::vector<NodeAddress>& add) {
  for (const auto& a : add) {
    // Checks against the growing list, so repeats within the added addresses are dropped too.
    // Existing entries keep their order and new ones follow.
    if (std::find(addresses->begin(), addresses->end(), a) == addresses->end()) addresses->push_back(a);
  }
}

void SortEventsByLastTimestamp(std::vector<Event>* events) {
  // Oldest first. The sort is not stable, so events with equal timestamps may end up in either
  // order.
  std::sort(events->begin(), events->end(),
            [](const Event& a, const Event& b) { return a.LastTimestamp.Before(b.LastTimestamp); });
}

}  // namespace unicorv::pkg::api::helper
