// The frame of the core kinds' validation: the metadata rules every kind
// runs on create and update, finalizer names, relative paths, the kinds'
// name checks and the read-only tables of allowed values.
//
// Every check returns all field errors it finds, in the order it visits the
// fields, and never fails otherwise. The tables are built on first use and
// never change. Thread safety: all checks may run concurrently, except that
// ValidateObjectMetaUpdate writes into the two records it is given (repair
// step), so one pair must not be checked by two threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/api/validation/objectmeta.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::pkg::api::validation {

namespace field = machinery::util::validation::field;
namespace metav1 = machinery::apis::meta::v1;
using field::BadValue;
using field::ErrorList;
using field::Path;
using machinery::api::validation::ValidateNameFunc;
using machinery::util::validation::Messages;

using StringSet = std::set<std::string>;
// The members in ascending byte order, as NotSupported errors list them.
std::vector<std::string> List(const StringSet& s);

// Name checks. In prefix mode (metadata.generateName) a trailing '-' is
// checked as if it were a letter.
Messages NameIsDNSSubdomain(std::string_view name, bool prefix);
Messages NameIsDNSLabel(std::string_view name, bool prefix);
Messages NameIsDNS1035Label(std::string_view name, bool prefix);

// The name check of each kind, also used for references to that kind.
inline Messages ValidatePodName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateReplicationControllerName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateServiceName(std::string_view n, bool p) { return NameIsDNS1035Label(n, p); }
inline Messages ValidateNodeName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateNamespaceName(std::string_view n, bool p) { return NameIsDNSLabel(n, p); }
inline Messages ValidateLimitRangeName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateResourceQuotaName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateSecretName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateConfigMapName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateServiceAccountName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateEndpointsName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidatePodTemplateName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidatePersistentVolumeName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidatePersistentVolumeClaimName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateClassName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
// Kinds of the workload, ingress and pod security policy groups.
inline Messages ValidateDeploymentName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateReplicaSetName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateDaemonSetName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidateIngressName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }
inline Messages ValidatePodSecurityPolicyName(std::string_view n, bool p) { return NameIsDNSSubdomain(n, p); }

// Allowed-value tables.
const StringSet& EnvFieldRefPaths();
const StringSet& VolumeFieldRefPaths();
const StringSet& ResourceFieldRefPaths();
const StringSet& CPUDivisorValues();
const StringSet& MemoryDivisorValues();
const StringSet& KnownAccessModes();
const StringSet& KnownReclaimPolicies();
const StringSet& KnownPortProtocols();
const StringSet& KnownURISchemes();
const StringSet& KnownPullPolicies();
const StringSet& KnownSessionAffinities();
const StringSet& KnownServiceTypes();
const StringSet& StandardFinalizers();

// Sysctl names: dot-separated segments of [a-z0-9_-], each starting and
// ending with a letter or digit. Matched by a scanner, so any length is safe.
inline constexpr std::string_view kSysctlNamePattern =
    R"(^([a-z0-9]([-_a-z0-9]*[a-z0-9])?\.)*[a-z0-9]([-_a-z0-9]*[a-z0-9])?$)";
bool IsSysctlName(std::string_view name);
// "must be between 1 and 255, inclusive".
const std::string& PartitionRangeMessage();

// Whether metadata updates repair a malformed new record from the stored one
// (an empty uid, a dropped creation or deletion time) before checking it; on
// unless the server's --repair-malformed-updates option turns it off at
// start-up.
void SetRepairMalformedUpdates(bool on);
bool RepairMalformedUpdates();

// A label that must be present with one value; the bad value is the whole
// label map.
ErrorList ValidateHasLabel(const metav1::ObjectMeta& meta, const Path& path, std::string_view key,
                           std::string_view expected);
ErrorList ValidateAnnotations(const std::map<std::string, std::string>& annotations, const Path& path);
ErrorList ValidateDNS1123Label(std::string_view value, const Path& path);
ErrorList ValidateDNS1123Subdomain(std::string_view value, const Path& path);
ErrorList ValidateNonnegativeField(int64_t value, const Path& path);
template <typename T>
ErrorList ValidateImmutableField(const T& now, const T& before, const Path& path) {
  return machinery::api::validation::ValidateImmutableField(now, before, path);
}
// Reported at path.annotations.<key> (a dotted element, not a map key).
ErrorList ValidateImmutableAnnotation(std::string_view now, std::string_view before, std::string_view annotation,
                                      const Path& path);

// The generic metadata rules, then every finalizer through the standard-name
// rule at path.finalizers[i].
ErrorList ValidateObjectMeta(const metav1::ObjectMeta& meta, bool requires_namespace, const ValidateNameFunc& name_fn,
                             const Path& path);
// The generic update rules (after the repair step while repairs are on),
// then the standard-name rule on the new finalizers. Writes into both records.
ErrorList ValidateObjectMetaUpdate(metav1::ObjectMeta& now, metav1::ObjectMeta& before, const Path& path);

// Relative paths inside a volume or profile root.
ErrorList validatePathNoBacksteps(std::string_view target, const Path& path);
ErrorList validateLocalDescendingPath(std::string_view target, const Path& path);
ErrorList validateLocalNonReservedPath(std::string_view target, const Path& path);

// A finalizer must be a qualified name, and a name without a "/" must be one
// of the standard names.
ErrorList validateCorvFinalizerName(std::string_view name, const Path& path);
ErrorList validateFinalizerName(std::string_view name, const Path& path);

// Typed literals of bad values that are whole maps or lists.
std::string StringMapLiteral(const std::map<std::string, std::string>& m);

}  // namespace unicorv::pkg::api::validation
