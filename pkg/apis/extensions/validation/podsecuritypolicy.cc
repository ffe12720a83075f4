/*
 * Checks a pod security policy and gathers the problems as a list of field errors; an empty list
 * means it passed. Create and update differ only in their metadata check, and both then run the
 * same annotation and spec checks. Each helper takes the path of the part it checks and returns
 * its own list for the caller to append, so one bad field does not hide the others. The volume
 * kinds and the sysctl pattern test can also be used on their own.
 */
#include "pkg/apis/extensions/validation/podsecuritypolicy.h"

#include <algorithm>
#include <set>
#include <string>

#include "fmt/format.h"
#include "pkg/api/validation/annotations.h"
#include "pkg/api/validation/validation.h"
#include "pkg/security/apparmor/helpers.h"

namespace unicorv::pkg::apis::extensions::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;
namespace apparmor = ::unicorv::pkg::security::apparmor;

namespace {

using field::ErrorList;
using field::Path;

// Splits on commas and keeps empty parts, without trimming spaces: "a,,b" gives "a", "" and "b",
// and "a, b" gives "a" and " b". The result has at least one entry, since an empty string gives
// one empty part.
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that a trailing comma still yields its last empty part: for "a," start
  // reaches 2, the size, and "" is added. The next start is 3, which ends the loop.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    out.push_back(v.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Returns null for a missing key, which callers tell apart from a key with an empty value. The
// pointer refers into the map and is good only while that entry exists.
const std::string* Find(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// An annotation that is absent is skipped. Errors for a list annotation all carry the path of its
// key, with the failing entry as the value where this function builds the error.
ErrorList ValidateAnnotations(const std::map<std::string, std::string>& a, const Path& path) {
  ErrorList errs;
  if (const auto* d = Find(a, kSeccompDefaultProfileAnnotationKey)) {
    field::Append(errs, corevalidation::ValidateSeccompProfile(*d, path.Key(std::string(kSeccompDefaultProfileAnnotationKey))));
  }
  if (const auto* allowed = Find(a, kSeccompAllowedProfilesAnnotationKey)) {
    for (const auto& p : SplitList(*allowed)) {
      // In the allowed list a star stands for any profile and is not a profile name, so it skips
      // the format check. The default profile above has no such exception.
      if (p == "*") continue;
      field::Append(errs, corevalidation::ValidateSeccompProfile(p, path.Key(std::string(kSeccompAllowedProfilesAnnotationKey))));
    }
  }
  // Turns a failed status into a field error under the given key, so the default profile and the
  // allowed list report alike.
  auto apparmor_check = [&](std::string_view key, const std::string& profile) {
    if (auto st = apparmor::ValidateProfileFormat(profile); !st.ok()) {
      errs.push_back(field::Invalid(path.Key(std::string(key)), profile, st.message()));
    }
  };
  if (const auto* d = Find(a, kAppArmorDefaultProfileAnnotationKey)) apparmor_check(kAppArmorDefaultProfileAnnotationKey, *d);
  if (const auto* allowed = Find(a, kAppArmorAllowedProfilesAnnotationKey)) {
    for (const auto& p : SplitList(*allowed)) apparmor_check(kAppArmorAllowedProfilesAnnotationKey, p);
  }
  // An empty value means no patterns. Without the test, SplitList would return one empty string,
  // which IsValidSysctlPattern rejects.
  if (const auto* sysctls = Find(a, kSysctlsPolicyAnnotationKey); sysctls && !sysctls->empty()) {
    const Path p = path.Key(std::string(kSysctlsPolicyAnnotationKey));
    for (const auto& s : SplitList(*sysctls)) {
      if (!IsValidSysctlPattern(s)) {
        errs.push_back(field::Invalid(p, s, fmt::format("must have at most {} characters and match regex {}",
                                                        corevalidation::kSysctlMaxLength, kSysctlPatternRegex)));
      }
    }
  }
  return errs;
}

// The three tests are independent. Equal ends pass as a range of one ID; Min -1 with Max -5 gives
// three errors, one for the order and one for each negative end.
ErrorList ValidateIDRanges(const std::vector<IDRange>& ranges, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Path p = path.Index(static_cast<int64_t>(i));
    const auto& r = ranges[i];
    if (r.Min > r.Max) {
      errs.push_back(field::Invalid(p, fmt::format("{}-{}", r.Min, r.Max), "min cannot be greater than max"));
    }
    if (r.Min < 0) errs.push_back(field::Invalid(p.Child("min"), static_cast<long long>(r.Min), "min cannot be negative"));
    if (r.Max < 0) errs.push_back(field::Invalid(p.Child("max"), static_cast<long long>(r.Max), "max cannot be negative"));
  }
  return errs;
}

// The match is exact and case-sensitive. No caller lists an empty string as supported, so a rule
// left unset is reported too.
ErrorList ValidateRule(const std::string& rule, const std::vector<std::string>& supported, const Path& path) {
  ErrorList errs;
  if (std::find(supported.begin(), supported.end(), rule) == supported.end()) {
    errs.push_back(field::NotSupported(path.Child("rule"), rule, supported));
  }
  return errs;
}

// Goes through the parts of the spec in turn and never stops early. Ranges are checked whatever
// the rule is, so a bad range is reported even under RunAsAny, while only MustRunAs requires a
// range or options to be present.
ErrorList ValidateSpec(const PodSecurityPolicySpec& s, const Path& path) {
  ErrorList errs;
  const std::vector<std::string> must_or_any{"MustRunAs", "RunAsAny"};

  const Path user = path.Child("runAsUser");
  field::Append(errs, ValidateRule(s.RunAsUser.Rule, {"MustRunAs", "MustRunAsNonRoot", "RunAsAny"}, user));
  field::Append(errs, ValidateIDRanges(s.RunAsUser.Ranges, user.Child("ranges")));
  if (s.RunAsUser.Rule == "MustRunAs" && s.RunAsUser.Ranges.empty()) {
    errs.push_back(field::Required(user.Child("ranges"), "a MustRunAs rule needs at least one range"));
  }

  const Path selinux = path.Child("seLinux");
  field::Append(errs, ValidateRule(s.SELinux.Rule, must_or_any, selinux));
  if (s.SELinux.Rule == "MustRunAs" && !s.SELinux.SELinuxOptions) {
    errs.push_back(field::Required(selinux.Child("seLinuxOptions"), "a MustRunAs rule needs options"));
  }

  // Lets the two group strategies share one loop. The references point into the spec passed in, so
  // these values must not outlive this call.
  struct Groups {
    const char* name;
    const std::string& rule;
    const std::vector<IDRange>& ranges;
  };
  for (const Groups& g : {Groups{"fsGroup", s.FSGroup.Rule, s.FSGroup.Ranges},
                          Groups{"supplementalGroups", s.SupplementalGroups.Rule, s.SupplementalGroups.Ranges}}) {
    const Path p = path.Child(g.name);
    field::Append(errs, ValidateRule(g.rule, must_or_any, p));
    field::Append(errs, ValidateIDRanges(g.ranges, p.Child("ranges")));
    if (g.rule == "MustRunAs" && g.ranges.empty()) {
      errs.push_back(field::Required(p.Child("ranges"), "a MustRunAs rule needs at least one range"));
    }
  }

  // A star is an ordinary entry in this list, so a policy that names it passes the same lookup as
  // any other kind.
  const auto& kinds = SupportedVolumeKinds();
  for (size_t i = 0; i < s.Volumes.size(); ++i) {
    if (std::find(kinds.begin(), kinds.end(), s.Volumes[i]) == kinds.end()) {
      errs.push_back(field::NotSupported(path.Child("volumes").Index(static_cast<int64_t>(i)), s.Volumes[i], kinds));
    }
  }

  for (size_t i = 0; i < s.HostPorts.size(); ++i) {
    const auto& r = s.HostPorts[i];
    const Path p = path.Child("hostPorts").Index(static_cast<int64_t>(i));
    // Port 0 is accepted, and Min equal to Max means a single port. The order test runs as well:
    // Min 70000 with Max 10 gives two errors, one for Min out of range and one for the order.
    if (r.Min < 0 || r.Min > 65535) errs.push_back(field::Invalid(p.Child("min"), r.Min, "must be between 0 and 65535, inclusive"));
    if (r.Max < 0 || r.Max > 65535) errs.push_back(field::Invalid(p.Child("max"), r.Max, "must be between 0 and 65535, inclusive"));
    if (r.Min > r.Max) errs.push_back(field::Invalid(p, fmt::format("{}-{}", r.Min, r.Max), "min cannot be greater than max"));
  }

  // A capability the policy drops cannot also be added or allowed.
  const std::set<std::string> drop(s.RequiredDropCapabilities.begin(), s.RequiredDropCapabilities.end());
  // Runs the same test over both lists, with the name serving as both path and message text. Names
  // are compared as exact strings: KILL in both allowedCapabilities and requiredDropCapabilities
  // gives an error under allowedCapabilities, and a repeated entry is reported each time.
  for (const auto& [list, name] : {std::pair{&s.DefaultAddCapabilities, "defaultAddCapabilities"},
                                   std::pair{&s.AllowedCapabilities, "allowedCapabilities"}}) {
    for (const auto& c : *list) {
      if (drop.count(c)) {
        errs.push_back(field::Invalid(path.Child(name), c,
                                      fmt::format("capability is listed in {} and requiredDropCapabilities", name)));
      }
    }
  }
  return errs;
}

}  // namespace

// Built once on the first call and kept until the program ends, so callers may hold the reference.
// A volume kind must be added here before a policy can name it.
const std::vector<std::string>& SupportedVolumeKinds() {
  static const std::vector<std::string> kinds{
      "*",         "awsElasticBlockStore", "azureDisk", "azureFile",  "cephFS",     "cinder",
      "configMap", "downwardAPI",          "emptyDir",  "fc",         "flexVolume", "flocker",
      "gcePersistentDisk", "gitRepo",      "glusterfs", "hostPath",   "iscsi",      "nfs",
      "persistentVolumeClaim", "photonPersistentDisk", "portworxVolume", "projected", "quobyte", "rbd",
      "scaleIO",   "secret",               "storageos", "vsphereVolume"};
  return kinds;
}

// Accepts a sysctl name or a prefix ending in a star, by checking the part before the last dot and
// the part after it separately. "kernel.shm*" passes: "kernel" is a name, and "shm*" starts with a
// letter and ends in a star. "net.*" and "*" pass as well.
bool IsValidSysctlPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > corevalidation::kSysctlMaxLength) return false;
  // Every segment before the last dot is a whole sysctl name segment.
  const size_t dot = pattern.rfind('.');
  if (dot != std::string_view::npos && !corevalidation::IsSysctlName(pattern.substr(0, dot))) return false;
  const std::string_view last = dot == std::string_view::npos ? pattern : pattern.substr(dot + 1);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Rejects a pattern that ends in a dot, since nothing follows it, and one that ends in a dash or
  // underscore.
  if (last.empty() || !(alnum(last.back()) || last.back() == '*')) return false;
  // Has to come before the test of the first character, which would refuse a lone star. It also
  // leaves at least two characters for the range below.
  if (last.size() == 1) return true;
  if (!alnum(last.front())) return false;
  // Covers only what lies between the first and last characters, so a star can stand nowhere but
  // at the end: "b*c" fails here.
  return std::all_of(last.begin() + 1, last.end() - 1, [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

// Annotations are checked apart from the rest of the metadata, because the seccomp, AppArmor and
// sysctl settings are kept there and not in the spec.
ErrorList ValidatePodSecurityPolicy(const PodSecurityPolicy& psp) {
  ErrorList errs = corevalidation::ValidateObjectMeta(psp.ObjectMeta, false, corevalidation::ValidatePodSecurityPolicyName,
                                                      field::NewPath("metadata"));
  field::Append(errs, ValidateAnnotations(psp.ObjectMeta.Annotations, field::NewPath("metadata").Child("annotations")));
  field::Append(errs, ValidateSpec(psp.Spec, field::NewPath("spec")));
  return errs;
}

// The old object comes first here, while ValidateObjectMetaUpdate takes the new one first, so the
// call swaps them. Annotations and spec are checked on the new object alone; an update must pass
// the same rules as a create even where it changed nothing.
ErrorList ValidatePodSecurityPolicyUpdate(PodSecurityPolicy& before, PodSecurityPolicy& now) {
  ErrorList errs = corevalidation::ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateAnnotations(now.ObjectMeta.Annotations, field::NewPath("metadata").Child("annotations")));
  field::Append(errs, ValidateSpec(now.Spec, field::NewPath("spec")));
  return errs;
}

}  // namespace unicorv::pkg::apis::extensions::validation
