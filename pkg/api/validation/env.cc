/*
 * Checks environment entries and returns the field errors found. ValidateEnv checks a variable's
 * name and hands its source to validateEnvVarValueFrom, which runs the matching check for each
 * reference present before judging how many there are. ValidateEnvFrom does the same for bulk
 * imports, with an optional prefix. Pod field paths are converted by the core scheme before they
 * are looked up in the allowed set, so the outcome depends on what is registered there.
 */
#include "pkg/api/validation/env.h"

#include "pkg/api/register.h"
#include "pkg/api/validation/resources.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Invalid;
using field::NotSupported;
using field::Required;

// Converts only the label, passing an empty value and keeping the first half of the result.
// Callers must test error before they use label, which is empty on failure.
ConvertedFieldLabel ConvertPodFieldLabel(std::string_view version, std::string_view label) {
  auto converted = Scheme().ConvertFieldLabel(version, "Pod", label, "");
  if (!converted.ok()) return {"", converted.status().message()};
  return {converted->first, ""};
}

namespace {

// Unlike validateEnvSource, this does not single out an empty name as Required: it goes through
// the name check like any other. Only an empty key gets the Required error, and then the key
// format check is skipped.
ErrorList validateKeySelector(const std::string& name, const std::string& key, const Path& path) {
  ErrorList errs;
  for (const std::string& m : NameIsDNSSubdomain(name, false)) errs.push_back(Invalid(path.Child("name"), name, m));
  if (key.empty()) {
    errs.push_back(Required(path.Child("key"), ""));
  } else {
    for (const std::string& m : uv::IsConfigMapKey(key)) errs.push_back(Invalid(path.Child("key"), key, m));
  }
  return errs;
}

ErrorList validateEnvSource(const std::string& name, const Path& path) {
  ErrorList errs;
  if (name.empty()) {
    errs.push_back(Required(path.Child("name"), ""));
  } else {
    for (const std::string& m : NameIsDNSSubdomain(name, true)) errs.push_back(Invalid(path.Child("name"), name, m));
  }
  return errs;
}

// Config map and secret references take the same rules.
ErrorList validateConfigMapKeySelector(const ConfigMapKeySelector& sel, const Path& path) {
  return validateKeySelector(sel.LocalObjectReference.Name, sel.Key, path);
}

ErrorList validateSecretKeySelector(const SecretKeySelector& sel, const Path& path) {
  return validateKeySelector(sel.LocalObjectReference.Name, sel.Key, path);
}

ErrorList validateConfigMapEnvSource(const ConfigMapEnvSource& src, const Path& path) {
  return validateEnvSource(src.LocalObjectReference.Name, path);
}

ErrorList validateSecretEnvSource(const SecretEnvSource& src, const Path& path) {
  return validateEnvSource(src.LocalObjectReference.Name, path);
}

// A zero divisor counts as not set and passes for any resource. Otherwise the quantity's text form
// is looked up in the set for cpu or memory, so a divisor of 2 on limits.cpu is refused. Resource
// names other than these four are not restricted here.
ErrorList validateContainerResourceDivisor(const std::string& resource, const Quantity& divisor, const Path& path) {
  if (divisor.IsZero()) return {};
  std::string text = divisor.String();
  if ((resource == "limits.cpu" || resource == "requests.cpu") && !CPUDivisorValues().contains(text)) {
    return {Invalid(path.Child("divisor"), resource, "only divisor's values 1m and 1 are supported with the cpu resource")};
  }
  if ((resource == "limits.memory" || resource == "requests.memory") && !MemoryDivisorValues().contains(text)) {
    return {Invalid(path.Child("divisor"), resource,
                    "only divisor's values 1, 1k, 1M, 1G, 1T, 1P, 1E, 1Ki, 1Mi, 1Gi, 1Ti, 1Pi, 1Ei are supported "
                    "with the memory resource")};
  }
  return {};
}

ErrorList validateEnvVarValueFrom(const EnvVar& ev, const Path& path) {
  ErrorList errs;
  // No source at all is valid, so a variable with just a name and an empty value passes.
  if (!ev.ValueFrom) return errs;
  const EnvVarSource& src = *ev.ValueFrom;
  // Counts the references present. Each is checked in full even if the count turns out wrong, so
  // one pass can report both a bad reference and a conflict.
  int set = 0;
  if (src.FieldRef) {
    ++set;
    Append(errs, validateObjectFieldSelector(*src.FieldRef, EnvFieldRefPaths(), path.Child("fieldRef")));
  }
  if (src.ResourceFieldRef) {
    ++set;
    Append(errs, validateContainerResourceFieldSelector(*src.ResourceFieldRef, ResourceFieldRefPaths(),
                                                        path.Child("resourceFieldRef"), false));
  }
  if (src.ConfigMapKeyRef) {
    ++set;
    Append(errs, validateConfigMapKeySelector(*src.ConfigMapKeyRef, path.Child("configMapKeyRef")));
  }
  if (src.SecretKeyRef) {
    ++set;
    Append(errs, validateSecretKeySelector(*src.SecretKeyRef, path.Child("secretKeyRef")));
  }
  // At most one of these three errors is added, in this order. Two references together with a
  // literal value therefore report only the clash with the value, and the message about several
  // fields appears once the value is removed.
  if (set == 0) {
    errs.push_back(Invalid(path, "",
                           "must specify one of: `fieldRef`, `resourceFieldRef`, `configMapKeyRef` or `secretKeyRef`"));
  } else if (!ev.Value.empty()) {
    errs.push_back(Invalid(path, "", "may not be specified when `value` is not empty"));
  } else if (set > 1) {
    errs.push_back(Invalid(path, "", "may not have more than one field specified at a time"));
  }
  return errs;
}

}  // namespace

// Stops at the first error because each step needs the one before: conversion needs both a version
// and a path, and the set lookup needs a converted label.
ErrorList validateObjectFieldSelector(const ObjectFieldSelector& sel, const StringSet& allowed, const Path& path) {
  if (sel.APIVersion.empty()) return {Required(path.Child("apiVersion"), "")};
  if (sel.FieldPath.empty()) return {Required(path.Child("fieldPath"), "")};
  ConvertedFieldLabel c = ConvertPodFieldLabel(sel.APIVersion, sel.FieldPath);
  if (!c.error.empty()) {
    return {Invalid(path.Child("fieldPath"), sel.FieldPath, "error converting fieldPath: " + c.error)};
  }
  // The set is matched against the converted label, not the path as written, so allowed sets must
  // hold labels in converted form. This error shows the converted label, while a conversion
  // failure above shows the original path.
  if (!allowed.contains(c.label)) return {NotSupported(path.Child("fieldPath"), c.label, List(allowed))};
  return {};
}

// The first three checks are exclusive, so a volume file without a container name hears nothing
// about its resource until that is fixed. With for_volume false an empty container name is
// accepted.
ErrorList validateContainerResourceFieldSelector(const ResourceFieldSelector& sel, const StringSet& allowed,
                                                 const Path& path, bool for_volume) {
  ErrorList errs;
  if (for_volume && sel.ContainerName.empty()) {
    errs.push_back(Required(path.Child("containerName"), ""));
  } else if (sel.Resource.empty()) {
    errs.push_back(Required(path.Child("resource"), ""));
  } else if (!allowed.contains(sel.Resource)) {
    errs.push_back(NotSupported(path.Child("resource"), sel.Resource, List(allowed)));
  }
  // Runs whatever the checks above found. An empty or unknown resource adds nothing here, since
  // only the cpu and memory names are compared, but a missing container name and a bad divisor can
  // be reported together.
  Append(errs, validateContainerResourceDivisor(sel.Resource, sel.Divisor, path));
  return errs;
}

ErrorList ValidateEnv(const std::vector<EnvVar>& vars, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < vars.size(); ++i) {
    Path p = path.Index(static_cast<int64_t>(i));
    const EnvVar& ev = vars[i];
    if (ev.Name.empty()) {
      errs.push_back(Required(p.Child("name"), ""));
    } else {
      for (const std::string& m : uv::IsCIdentifier(ev.Name)) errs.push_back(Invalid(p.Child("name"), ev.Name, m));
    }
    // The source is checked even when the name is bad, so both problems show up in one pass. For
    // the third variable the path ends in [2].valueFrom.
    Append(errs, validateEnvVarValueFrom(ev, p.Child("valueFrom")));
  }
  return errs;
}

ErrorList ValidateEnvFrom(const std::vector<EnvFromSource>& sources, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < sources.size(); ++i) {
    Path p = path.Index(static_cast<int64_t>(i));
    const EnvFromSource& s = sources[i];
    // The prefix is optional, but one that is given must be a C identifier by itself: APP_ passes
    // and 1_ does not, because of the leading digit.
    if (!s.Prefix.empty()) {
      for (const std::string& m : uv::IsCIdentifier(s.Prefix)) errs.push_back(Invalid(p.Child("prefix"), s.Prefix, m));
    }
    // Both references are checked when both are set, ahead of the error for having more than one.
    if (s.ConfigMapRef) Append(errs, validateConfigMapEnvSource(*s.ConfigMapRef, p.Child("configMapRef")));
    if (s.SecretRef) Append(errs, validateSecretEnvSource(*s.SecretRef, p.Child("secretRef")));
    if (!s.ConfigMapRef && !s.SecretRef) {
      errs.push_back(Invalid(path, "", "must specify one of: `configMapRef` or `secretRef`"));
    } else if (s.ConfigMapRef && s.SecretRef) {
      errs.push_back(Invalid(path, "", "may not have more than one field specified at a time"));
    }
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
