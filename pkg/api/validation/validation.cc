/*
 * Supplies the helpers that the resource checks share: sets of accepted names, renderings of
 * values for error texts, and small rules on metadata, labels, paths and finalizers. The metadata
 * functions run the general machinery check and then add a finalizer rule for every entry. Update
 * checks also pass on a process-wide repair switch, read at each call. Helpers that check a field
 * return an error list, which is empty when the value is accepted, so callers can append results
 * without testing them.
 */
#include "pkg/api/validation/validation.h"

#include <atomic>

namespace unicorv::pkg::api::validation {

namespace mv = machinery::api::validation;
namespace uv = machinery::util::validation;
using field::Append;
using field::Invalid;
using field::Required;

// Keeps the set's own order, which is what users see in "supported values" texts; the access modes
// come out as ReadOnlyMany, ReadWriteMany, ReadWriteOnce.
std::vector<std::string> List(const StringSet& s) { return {s.begin(), s.end()}; }

Messages NameIsDNSSubdomain(std::string_view name, bool prefix) { return mv::NameIsDNSSubdomain(name, prefix); }
Messages NameIsDNSLabel(std::string_view name, bool prefix) { return mv::NameIsDNSLabel(name, prefix); }
Messages NameIsDNS1035Label(std::string_view name, bool prefix) { return mv::NameIsDNS1035Label(name, prefix); }

// Each use defines a function around a local static set. The set is built on the first call, which
// C++ makes thread-safe, and callers get a reference to that one set.
#define UNICORV_TABLE(fn, ...)          \
  const StringSet& fn() {               \
    static const StringSet s{__VA_ARGS__}; \
    return s;                           \
  }
// Entries are matched exactly, including case. Where a caller passes the same set to List, as for
// access modes and reclaim policies, an edit here changes both what is accepted and the error
// text.
UNICORV_TABLE(EnvFieldRefPaths, "metadata.name", "metadata.namespace", "spec.nodeName", "spec.serviceAccountName",
              "status.hostIP", "status.podIP")
UNICORV_TABLE(VolumeFieldRefPaths, "metadata.name", "metadata.namespace", "metadata.labels", "metadata.annotations")
UNICORV_TABLE(ResourceFieldRefPaths, "limits.cpu", "limits.memory", "requests.cpu", "requests.memory")
UNICORV_TABLE(CPUDivisorValues, "1m", "1")
UNICORV_TABLE(MemoryDivisorValues, "1", "1k", "1M", "1G", "1T", "1P", "1E", "1Ki", "1Mi", "1Gi", "1Ti", "1Pi", "1Ei")
UNICORV_TABLE(KnownAccessModes, "ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany")
UNICORV_TABLE(KnownReclaimPolicies, "Delete", "Recycle", "Retain")
UNICORV_TABLE(KnownPortProtocols, "TCP", "UDP")
UNICORV_TABLE(KnownURISchemes, "HTTP", "HTTPS")
UNICORV_TABLE(KnownPullPolicies, "Always", "IfNotPresent", "Never")
UNICORV_TABLE(KnownSessionAffinities, "ClientIP", "None")
UNICORV_TABLE(KnownServiceTypes, "ClusterIP", "NodePort", "LoadBalancer", "ExternalName")
UNICORV_TABLE(StandardFinalizers, "corvane", "orphan", "foregroundDeletion")
#undef UNICORV_TABLE

namespace {
// Plain ASCII ranges, so the result doesn't depend on the locale and capitals are refused.
bool SysctlAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

// For "net.ipv4" the loop checks "net", moves past the dot, checks "ipv4" and, with no dot left,
// returns true. An empty name, a leading or trailing dot and a double dot all produce an empty
// segment and return false.
bool IsSysctlName(std::string_view name) {
  // Every dot-separated segment is [a-z0-9]([-_a-z0-9]*[a-z0-9])?.
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view seg = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must stay first, because front() and back() on an empty view are undefined.
    if (seg.empty() || !SysctlAlnum(seg.front()) || !SysctlAlnum(seg.back())) return false;
    for (char c : seg) {
      if (!SysctlAlnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot this equals the name's length, which substr still accepts, giving an
    // empty segment.
    start = dot + 1;
  }
}

const std::string& PartitionRangeMessage() {
  static const std::string m = uv::InclusiveRangeError(1, 255);
  return m;
}

namespace {
// Repair is on unless switched off. Relaxed ordering is enough because the flag doesn't publish
// any other data.
std::atomic<bool> g_repair{true};
}  // namespace

void SetRepairMalformedUpdates(bool on) { g_repair.store(on, std::memory_order_relaxed); }
bool RepairMalformedUpdates() { return g_repair.load(std::memory_order_relaxed); }

// Renders a map for error texts: one entry a with value 1 gives map[string]string{"a":"1"}, and an
// empty map gives map[string]string{}.
std::string StringMapLiteral(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += field::Quote(k) + ":" + field::Quote(v);
  }
  return out + "}";
}

// A missing label is a Required error, a wrong value an Invalid one that shows the whole label
// map. Both point at labels[key].
ErrorList ValidateHasLabel(const metav1::ObjectMeta& meta, const Path& path, std::string_view key,
                           std::string_view expected) {
  Path p = path.Child("labels").Key(key);
  std::string detail = "must be '" + std::string(expected) + "'";
  auto it = meta.Labels.find(std::string(key));
  if (it == meta.Labels.end()) return {Required(p, detail)};
  if (it->second == expected) return {};
  return {Invalid(p, BadValue::Literal(StringMapLiteral(meta.Labels)), detail)};
}

ErrorList ValidateAnnotations(const std::map<std::string, std::string>& annotations, const Path& path) {
  return mv::ValidateAnnotations(annotations, path);
}

ErrorList ValidateDNS1123Label(std::string_view value, const Path& path) {
  ErrorList errs;
  for (const std::string& m : uv::IsDNS1123Label(value)) errs.push_back(Invalid(path, value, m));
  return errs;
}

ErrorList ValidateDNS1123Subdomain(std::string_view value, const Path& path) {
  ErrorList errs;
  for (const std::string& m : uv::IsDNS1123Subdomain(value)) errs.push_back(Invalid(path, value, m));
  return errs;
}

ErrorList ValidateNonnegativeField(int64_t value, const Path& path) { return mv::ValidateNonnegativeField(value, path); }

// Compares two values that the caller has already looked up; the annotation name just forms the
// path. The caller decides how a missing annotation reads.
ErrorList ValidateImmutableAnnotation(std::string_view now, std::string_view before, std::string_view annotation,
                                      const Path& path) {
  if (now == before) return {};
  return {Invalid(path.Child("annotations", annotation), now, "field is immutable")};
}

ErrorList ValidateObjectMeta(const metav1::ObjectMeta& meta, bool requires_namespace, const ValidateNameFunc& name_fn,
                             const Path& path) {
  ErrorList errs = mv::ValidateObjectMeta(meta, requires_namespace, name_fn, path);
  for (size_t i = 0; i < meta.Finalizers.size(); ++i) {
    Append(errs, validateCorvFinalizerName(meta.Finalizers[i], path.Child("finalizers").Index(static_cast<int64_t>(i))));
  }
  return errs;
}

// Takes both objects by non-const reference, as the machinery check is handed them along with the
// repair switch. The finalizer rule looks at the new object's entries after that call.
ErrorList ValidateObjectMetaUpdate(metav1::ObjectMeta& now, metav1::ObjectMeta& before, const Path& path) {
  ErrorList errs = mv::ValidateObjectMetaUpdate(now, before, path, RepairMalformedUpdates());
  for (size_t i = 0; i < now.Finalizers.size(); ++i) {
    Append(errs, validateCorvFinalizerName(now.Finalizers[i], path.Child("finalizers").Index(static_cast<int64_t>(i))));
  }
  return errs;
}

// Compares whole elements with "..", so "a/..b" passes while "/mnt/../disk" fails at its third
// element, the first being the empty one before the slash. It stops at the first match, giving at
// most one error.
ErrorList validatePathNoBacksteps(std::string_view target, const Path& path) {
  size_t start = 0;
  // The bound includes the length itself: after a trailing slash the last element is empty and
  // starts exactly at the end.
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    size_t end = slash == std::string_view::npos ? target.size() : slash;
    if (target.substr(start, end - start) == "..") return {Invalid(path, target, "must not contain '..'")};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The two rules are independent, so "/a/.." draws both errors.
ErrorList validateLocalDescendingPath(std::string_view target, const Path& path) {
  ErrorList errs;
  if (target.starts_with('/')) errs.push_back(Invalid(path, target, "must be a relative path"));
  Append(errs, validatePathNoBacksteps(target, path));
  return errs;
}

// Also refuses names such as "..data" at the start of the path. "../x" is left to the element
// rule, so it isn't reported twice, and "a/..data" is accepted because just the beginning is
// tested.
ErrorList validateLocalNonReservedPath(std::string_view target, const Path& path) {
  ErrorList errs = validateLocalDescendingPath(target, path);
  // A bare ".." already drew the element error.
  if (target.starts_with("..") && !target.starts_with("../") && target != "..") {
    errs.push_back(Invalid(path, target, "must not start with '..'"));
  }
  return errs;
}

// A name with a slash passes here whatever its parts look like. Without one it must be a standard
// name: "orphan" passes, "foo" does not.
ErrorList validateCorvFinalizerName(std::string_view name, const Path& path) {
  if (name.find('/') == std::string_view::npos && !StandardFinalizers().contains(std::string(name))) {
    return {Invalid(path, name, "name is neither a standard finalizer name nor is it fully qualified")};
  }
  return {};
}

// Adds the machinery's check on the name's form, so one bad name can return errors from both.
ErrorList validateFinalizerName(std::string_view name, const Path& path) {
  ErrorList errs = mv::ValidateFinalizerName(name, path);
  Append(errs, validateCorvFinalizerName(name, path));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
