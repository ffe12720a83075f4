/*
 * Validates a definition on creation, on update and on a status update, collecting every finding
 * in one list instead of stopping at the first. Each entry point checks the metadata, then the
 * parts of the object that call may change. The spec and the status share one check of name
 * syntax, which passes over empty names; the spec check alone demands that they be present. An
 * update repeats the full spec check and then compares with the old object.
 */
#include "extensions-server/apis/apiextensions/validation/validation.h"

#include "base/strings/text.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::extensions_server::apis::apiextensions::validation {

namespace field = machinery::util::validation::field;
namespace uvalidation = machinery::util::validation;
namespace mvalidation = machinery::api::validation;

namespace {

std::string Joined(const uvalidation::Messages& m) { return base::strings::Join(m, ","); }

}  // namespace

ErrorList ValidateCustomResourceDefinition(const CustomResourceDefinition& crd) {
  // The object's name is fixed by its spec: plural "foos" in group "example.com" must be named
  // "foos.example.com".
  const std::string want = crd.Spec.Names.Plural + "." + crd.Spec.Group;
  auto name_fn = [&want](std::string_view name, bool prefix) {
    uvalidation::Messages m = mvalidation::NameIsDNSSubdomain(name, prefix);
    // Added to any syntax findings, so one bad name can be reported for both reasons. The lambda
    // holds a reference to the wanted name, which outlives the call below.
    if (name != want) m.push_back("must be spec.names.plural+\".\"+spec.group");
    return m;
  };
  ErrorList errs = mvalidation::ValidateObjectMeta(crd.ObjectMeta, false, name_fn, field::NewPath("metadata"));
  field::Append(errs, ValidateCustomResourceDefinitionSpec(crd.Spec, field::NewPath("spec")));
  field::Append(errs, ValidateCustomResourceDefinitionStatus(crd.Status, field::NewPath("status")));
  return errs;
}

// The rule that ties the name to plural and group is not repeated here; the spec update check
// keeps both of those fields as they were.
ErrorList ValidateCustomResourceDefinitionUpdate(CustomResourceDefinition& crd, CustomResourceDefinition& old) {
  ErrorList errs = mvalidation::ValidateObjectMetaUpdate(crd.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateCustomResourceDefinitionSpecUpdate(crd.Spec, old.Spec,
                                                                 IsCRDConditionTrue(old, kEstablished),
                                                                 field::NewPath("spec")));
  field::Append(errs, ValidateCustomResourceDefinitionStatus(crd.Status, field::NewPath("status")));
  return errs;
}

// Leaves the spec unchecked, and a change to it unreported: only the metadata and the accepted
// names are looked at.
ErrorList ValidateUpdateCustomResourceDefinitionStatus(CustomResourceDefinition& crd, CustomResourceDefinition& old) {
  ErrorList errs = mvalidation::ValidateObjectMetaUpdate(crd.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateCustomResourceDefinitionStatus(crd.Status, field::NewPath("status")));
  return errs;
}

ErrorList ValidateCustomResourceDefinitionSpec(const CustomResourceDefinitionSpec& spec, const Path& path) {
  ErrorList errs;
  // The chain reports at most one finding for the group: an empty value is only "required", and
  // the dot is looked for only once the syntax is right. "example" splits into one part and is
  // refused, "example.com" into two and passes.
  if (spec.Group.empty()) {
    errs.push_back(field::Required(path.Child("group"), ""));
  } else if (auto m = uvalidation::IsDNS1123Subdomain(spec.Group); !m.empty()) {
    errs.push_back(field::Invalid(path.Child("group"), spec.Group, Joined(m)));
  } else if (base::strings::Split(spec.Group, '.').size() < 2) {
    errs.push_back(field::Invalid(path.Child("group"), spec.Group, "should be a domain with at least one dot"));
  }

  if (spec.Version.empty()) {
    errs.push_back(field::Required(path.Child("version"), ""));
  } else if (auto m = uvalidation::IsDNS1035Label(spec.Version); !m.empty()) {
    errs.push_back(field::Invalid(path.Child("version"), spec.Version, Joined(m)));
  }

  if (spec.Scope.empty()) {
    errs.push_back(field::Required(path.Child("scope"), ""));
  } else if (spec.Scope != kClusterScoped && spec.Scope != kNamespaceScoped) {
    // The comparison is exact, so "namespaced" is refused. Defaulting fills in an empty scope, but
    // only if it ran before validation.
    errs.push_back(field::NotSupported(path.Child("scope"), spec.Scope, {kClusterScoped, kNamespaceScoped}));
  }

  // Presence is demanded here and not in the shared names check, because the accepted names of a
  // status may still be empty.
  const Path names = path.Child("names");
  if (spec.Names.Plural.empty()) errs.push_back(field::Required(names.Child("plural"), ""));
  if (spec.Names.Singular.empty()) errs.push_back(field::Required(names.Child("singular"), ""));
  if (spec.Names.Kind.empty()) errs.push_back(field::Required(names.Child("kind"), ""));
  if (spec.Names.ListKind.empty()) errs.push_back(field::Required(names.Child("listKind"), ""));
  field::Append(errs, ValidateCustomResourceDefinitionNames(spec.Names, names));
  return errs;
}

ErrorList ValidateCustomResourceDefinitionSpecUpdate(const CustomResourceDefinitionSpec& spec,
                                                     const CustomResourceDefinitionSpec& old, bool established,
                                                     const Path& path) {
  // The new spec must be valid in its own right, even in the fields that did not change.
  ErrorList errs = ValidateCustomResourceDefinitionSpec(spec, path);
  // Until the definition is established, its version, scope and kind may still be corrected; after
  // that they are fixed.
  if (established) {
    field::Append(errs, mvalidation::ValidateImmutableField(spec.Version, old.Version, path.Child("version")));
    field::Append(errs, mvalidation::ValidateImmutableField(spec.Scope, old.Scope, path.Child("scope")));
    field::Append(errs,
                  mvalidation::ValidateImmutableField(spec.Names.Kind, old.Names.Kind, path.Child("names", "kind")));
  }
  // Group and plural are fixed from the start, established or not, since the object's name is
  // built from them.
  field::Append(errs, mvalidation::ValidateImmutableField(spec.Group, old.Group, path.Child("group")));
  field::Append(errs,
                mvalidation::ValidateImmutableField(spec.Names.Plural, old.Names.Plural, path.Child("names", "plural")));
  return errs;
}

ErrorList ValidateCustomResourceDefinitionStatus(const CustomResourceDefinitionStatus& status, const Path& path) {
  // Conditions are not checked; an empty set of accepted names gives no finding.
  return ValidateCustomResourceDefinitionNames(status.AcceptedNames, path.Child("acceptedNames"));
}

// Used for both wanted and accepted names, so an empty plural, singular, kind or list kind is
// skipped here. Findings are placed under the given path, which tells the two uses apart.
ErrorList ValidateCustomResourceDefinitionNames(const CustomResourceDefinitionNames& names, const Path& path) {
  ErrorList errs;
  if (!names.Plural.empty()) {
    if (auto m = uvalidation::IsDNS1035Label(names.Plural); !m.empty()) {
      errs.push_back(field::Invalid(path.Child("plural"), names.Plural, Joined(m)));
    }
  }
  if (!names.Singular.empty()) {
    if (auto m = uvalidation::IsDNS1035Label(names.Singular); !m.empty()) {
      errs.push_back(field::Invalid(path.Child("singular"), names.Singular, Joined(m)));
    }
  }
  constexpr std::string_view kMixed = "may have mixed case, but should otherwise match: ";
  if (!names.Kind.empty()) {
    // Labels are lower-case, so the kind is lowered for the check only: "Foo" is tested as "foo"
    // and passes, "Foo_Bar" fails on the underscore. The error shows the kind as it was given.
    if (auto m = uvalidation::IsDNS1035Label(base::strings::ToLower(names.Kind)); !m.empty()) {
      errs.push_back(field::Invalid(path.Child("kind"), names.Kind, std::string(kMixed) + Joined(m)));
    }
  }
  if (!names.ListKind.empty()) {
    if (auto m = uvalidation::IsDNS1035Label(base::strings::ToLower(names.ListKind)); !m.empty()) {
      errs.push_back(field::Invalid(path.Child("listKind"), names.ListKind, std::string(kMixed) + Joined(m)));
    }
  }
  for (size_t i = 0; i < names.ShortNames.size(); ++i) {
    // Unlike the names above, an empty entry is not skipped but goes through the label check.
    if (auto m = uvalidation::IsDNS1035Label(names.ShortNames[i]); !m.empty()) {
      // The index goes into the path, so a bad second entry is reported at shortNames[1].
      errs.push_back(field::Invalid(path.Child("shortNames").Index(static_cast<int>(i)), names.ShortNames[i], Joined(m)));
    }
  }
  // Two empty names are equal as well, so the kind must be set before this counts as a clash. Case
  // matters: "Foo" and "foo" are taken as different.
  if (!names.Kind.empty() && names.ListKind == names.Kind) {
    errs.push_back(field::Invalid(path.Child("listKind"), names.ListKind, "kind and listKind may not be the same"));
  }
  return errs;
}

}  // namespace unicorv::extensions_server::apis::apiextensions::validation
