/*
 * Checks the pod settings that travel as annotations instead of spec fields.
 * ValidatePodSpecificAnnotations is the entry for a new pod: it looks up each known key, hands the
 * value to the check for that feature and collects the errors, so one bad annotation does not hide
 * the next. ValidatePodSpecificAnnotationUpdates first compares old and new annotations for the
 * protected keys, then runs the same entry on the new pod. Parsing of affinity, tolerations and
 * sysctls is left to the helper package.
 */
#include "pkg/api/validation/annotations.h"

namespace unicorv::pkg::api::validation {

using field::Invalid;

ErrorList ValidateSeccompProfile(std::string_view profile, const Path& path) {
  constexpr std::string_view kLocalhost = "localhost/";
  if (profile == "docker/default" || profile == "unconfined") return {};
  // Only the part after the prefix is checked as a path: "localhost/profiles/a.json" is judged as
  // "profiles/a.json".
  if (profile.starts_with(kLocalhost)) return validateLocalDescendingPath(profile.substr(kLocalhost.size()), path);
  return {Invalid(path, profile, "must be a valid seccomp profile")};
}

// The length is tested first, so the pattern is not run on an overlong name.
bool IsValidSysctlName(std::string_view name) { return name.size() <= kSysctlMaxLength && IsSysctlName(name); }

}  // namespace unicorv::pkg::api::validation

#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/scheduling.h"
#include "pkg/api/validation/features.h"
#include "base/strings/text.h"

namespace unicorv::pkg::api::validation {

using field::Append;
using field::Forbidden;
using field::Required;

namespace {

// Null means the key is absent, while an empty value gives a pointer to an empty string; callers
// rely on the difference. The pointer leads into the map and holds only while that entry does.
const std::string* Find(const Annotations& a, std::string_view key) {
  auto it = a.find(std::string(key));
  return it == a.end() ? nullptr : &it->second;
}

// AppArmor profiles: empty, "runtime/default" or "localhost/...".
std::string AppArmorProfileError(const std::string& profile) {
  if (profile.empty() || profile == "runtime/default" || profile.starts_with("localhost/")) return "";
  return "invalid AppArmor profile name: " + field::Quote(profile);
}

using base::strings::Join;

}  // namespace

// Init containers count too, so an annotation may refer to either kind.
bool podSpecHasContainer(const PodSpec& spec, std::string_view name) {
  for (const Container& c : spec.InitContainers) {
    if (c.Name == name) return true;
  }
  for (const Container& c : spec.Containers) {
    if (c.Name == name) return true;
  }
  return false;
}

ErrorList validateSysctls(const std::vector<Sysctl>& sysctls, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < sysctls.size(); ++i) {
    const std::string& name = sysctls[i].Name;
    Path np = path.Index(static_cast<int64_t>(i)).Child("name");
    if (name.empty()) {
      errs.push_back(Required(np, ""));
    } else if (!IsValidSysctlName(name)) {
      // Drops the pattern's first and last character for the message: a pattern "^ab$" would be
      // shown as "ab".
      std::string pattern(kSysctlNamePattern.substr(1, kSysctlNamePattern.size() - 2));
      errs.push_back(Invalid(np, name, "must have at most " + std::to_string(kSysctlMaxLength) +
                                           " characters and match regex " + pattern));
    }
  }
  return errs;
}

// A name repeated in `second` is repeated in the result: {a, b} against {b, c, b} gives {b, b}.
std::vector<std::string> sysctlIntersection(const std::vector<Sysctl>& first, const std::vector<Sysctl>& second) {
  StringSet names;
  for (const Sysctl& s : first) names.insert(s.Name);
  std::vector<std::string> out;
  for (const Sysctl& s : second) {
    if (names.contains(s.Name)) out.push_back(s.Name);
  }
  return out;
}

ErrorList ValidateTolerationsInPodAnnotations(const Annotations& annotations, const Path& path) {
  auto tolerations = helper::GetTolerationsFromPodAnnotations(annotations);
  if (!tolerations.ok()) return {Invalid(path, kTolerationsAnnotationKey, tolerations.status().message())};
  if (tolerations->empty()) return {};
  return ValidateTolerations(*tolerations, path.Child(kTolerationsAnnotationKey));
}

ErrorList ValidateAffinityInPodAnnotations(const Annotations& annotations, const Path& path) {
  auto affinity = helper::GetAffinityFromPodAnnotations(annotations);
  if (!affinity.ok()) return {Invalid(path, kAffinityAnnotationKey, affinity.status().message())};
  // Errors inside the affinity are placed under "affinity", whereas a parsing error is reported at
  // the path passed in.
  return validateAffinity(*affinity, path.Child("affinity"));
}

ErrorList ValidateSeccompPodAnnotations(const Annotations& annotations, const Path& path) {
  ErrorList errs;
  if (const std::string* p = Find(annotations, kSeccompPodAnnotationKey)) {
    Append(errs, ValidateSeccompProfile(*p, path.Child(kSeccompPodAnnotationKey)));
  }
  // The map is sorted by key, so container errors come out in a stable order.
  for (const auto& [k, v] : annotations) {
    if (k.starts_with(kSeccompContainerAnnotationKeyPrefix)) Append(errs, ValidateSeccompProfile(v, path.Child(k)));
  }
  return errs;
}

ErrorList ValidateAppArmorPodAnnotations(const Annotations& annotations, const PodSpec& spec, const Path& path) {
  ErrorList errs;
  for (const auto& [k, v] : annotations) {
    if (!k.starts_with(kAppArmorContainerAnnotationKeyPrefix)) continue;
    // With the feature off, each such annotation gets this one error, and neither its container
    // nor its profile is looked at.
    if (!FeatureEnabled(kFeatureAppArmor)) {
      errs.push_back(Forbidden(path.Key(k), "AppArmor is disabled by feature-gate"));
      continue;
    }
    // What follows the prefix is the container name. The two checks below are independent, so one
    // annotation can yield two errors.
    std::string container = k.substr(kAppArmorContainerAnnotationKeyPrefix.size());
    if (!podSpecHasContainer(spec, container)) errs.push_back(Invalid(path.Key(k), container, "container not found"));
    if (std::string e = AppArmorProfileError(v); !e.empty()) errs.push_back(Invalid(path.Key(k), v, e));
  }
  return errs;
}

ErrorList ValidatePodSpecificAnnotations(const Annotations& annotations, const PodSpec& spec, const Path& path) {
  ErrorList errs;
  // An empty affinity value is treated like a missing one and is not parsed.
  if (const std::string* a = Find(annotations, kAffinityAnnotationKey); a && !a->empty()) {
    Append(errs, ValidateAffinityInPodAnnotations(annotations, path));
  }
  // Here the key's presence is enough: an empty mirror value still requires a node name.
  if (const std::string* m = Find(annotations, kMirrorPodAnnotationKey); m && spec.NodeName.empty()) {
    errs.push_back(Invalid(path.Key(kMirrorPodAnnotationKey), *m, "must set spec.nodeName if mirror pod annotation is set"));
  }
  if (const std::string* t = Find(annotations, kTolerationsAnnotationKey); t && !t->empty()) {
    Append(errs, ValidateTolerationsInPodAnnotations(annotations, path));
  }
  Append(errs, ValidateSeccompPodAnnotations(annotations, path));
  Append(errs, ValidateAppArmorPodAnnotations(annotations, spec, path));
  // Reads one sysctl annotation, adds its errors to `errs` and returns the entries. A missing
  // annotation is parsed as empty text. After a parse error the list is empty, so the overlap
  // check below has nothing to compare on that side.
  auto parse = [&](std::string_view key) {
    const std::string* v = Find(annotations, key);
    auto parsed = helper::SysctlsFromPodAnnotation(v ? std::string_view(*v) : std::string_view());
    if (!parsed.ok()) {
      errs.push_back(Invalid(path.Key(key), *v, parsed.status().message()));
      return std::vector<Sysctl>{};
    }
    Append(errs, validateSysctls(*parsed, path.Key(key)));
    // The explicit move is needed because *parsed is not a plain local variable; without it the
    // list would be copied.
    return std::move(*parsed);
  };
  std::vector<Sysctl> safe = parse(kSysctlsPodAnnotationKey);
  std::vector<Sysctl> unsafe = parse(kUnsafeSysctlsPodAnnotationKey);
  if (std::vector<std::string> both = sysctlIntersection(safe, unsafe); !both.empty()) {
    errs.push_back(Invalid(path.Key(kUnsafeSysctlsPodAnnotationKey), Join(both, ", "), "can not be safe and unsafe"));
  }
  return errs;
}

ErrorList ValidatePodSpecificAnnotationUpdates(const Pod& now, const Pod& before, const Path& path) {
  ErrorList errs;
  const Annotations& na = now.ObjectMeta.Annotations;
  const Annotations& oa = before.ObjectMeta.Annotations;
  // The old annotations catch changes and removals; the loop over the new ones catches additions.
  // Both are needed, since neither map alone shows all three.
  for (const auto& [k, v] : oa) {
    auto it = na.find(k);
    if (it != na.end() && it->second == v) continue;
    if (k.starts_with(kAppArmorContainerAnnotationKeyPrefix)) {
      errs.push_back(Forbidden(path.Key(k), "may not remove or update AppArmor annotations"));
    }
    if (k == kMirrorPodAnnotationKey) errs.push_back(Forbidden(path.Key(k), "may not remove or update mirror pod annotation"));
  }
  for (const auto& [k, v] : na) {
    if (oa.contains(k)) continue;
    if (k.starts_with(kAppArmorContainerAnnotationKeyPrefix)) {
      errs.push_back(Forbidden(path.Key(k), "may not add AppArmor annotations"));
    }
    if (k == kMirrorPodAnnotationKey) errs.push_back(Forbidden(path.Key(k), "may not add mirror pod annotation"));
  }
  // Runs on all the new annotations, changed or not. Unprotected ones, such as seccomp, may
  // therefore change as long as the new value passes.
  Append(errs, ValidatePodSpecificAnnotations(na, now.Spec, path));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
