// Validation of object metadata on create and update, and the shared rules
// the validation of every kind builds on (name checks, annotations, owner
// references, finalizers, initializers, immutable fields).
//
// The metadata rules are templates over the metadata record, so that they
// serve the API's ObjectMeta and any record with the same members:
//   Name, GenerateName, Namespace, ClusterName, UID, ResourceVersion (text);
//   Generation (int64); CreationTimestamp (a time with IsZero() and ==);
//   DeletionTimestamp (optional time); DeletionGracePeriodSeconds
//   (optional int64); Labels, Annotations (text-to-text maps);
//   OwnerReferences (list of records with APIVersion, Kind, Name, UID and
//   optional bool Controller); Initializers (optional record with Pending, an
//   optional list of records with Name, and Result, an optional record with Status_);
//   Finalizers (list of text).
//
// Every rule returns all faults found, in a fixed order, and never fails.
// Thread safety: pure functions, except that the update rules write into the
// two records they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "machinery/reflect/print.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::machinery::api::validation {

using util::validation::Messages;
using util::validation::field::BadValue;
using util::validation::field::ErrorList;
using util::validation::field::Path;

// A name check: (name, is a generateName prefix) -> messages.
using ValidateNameFunc = std::function<Messages(std::string_view name, bool prefix)>;

inline constexpr int64_t kTotalAnnotationSizeLimitBytes = 256 * 1024;

// A prefix ending in '-' is checked as if it ended in a letter.
Messages NameIsDNSSubdomain(std::string_view name, bool prefix);
Messages NameIsDNSLabel(std::string_view name, bool prefix);
Messages NameIsDNS1035Label(std::string_view name, bool prefix);

// Names that become one segment of a storage key or URL path.
Messages IsValidPathSegmentName(std::string_view name);
Messages IsValidPathSegmentPrefix(std::string_view name);
Messages ValidatePathSegmentName(std::string_view name, bool prefix);

ErrorList ValidateNonnegativeField(int64_t value, const Path& path);
ErrorList ValidateAnnotations(const std::map<std::string, std::string>& annotations, const Path& path);
// Keys must be qualified names and values label values; errors name the
// map's path itself.
ErrorList ValidateLabels(const std::map<std::string, std::string>& labels, const Path& path);
ErrorList ValidateFinalizerName(std::string_view name, const Path& path);
ErrorList ValidateFinalizers(const std::vector<std::string>& finalizers, const Path& path);
ErrorList ValidateNoNewFinalizers(const std::vector<std::string>& now, const std::vector<std::string>& before,
                                  const Path& path);

// Owner kinds that may not own objects: the core v1 Event.
bool IsDisallowedOwner(const runtime::schema::GroupVersionKind& gvk);

// Typed literal of a list of texts: []string{"a", "b"}.
std::string StringsLiteral(const std::vector<std::string>& v);

namespace internal {

template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

// Described records: printable in their typed literal form.
template <typename T, typename = void>
struct HasTypeInfo : std::false_type {};
template <typename T>
struct HasTypeInfo<T, std::void_t<decltype(UnicorvTypeOf(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <typename T, typename = void>
struct HasEqual : std::false_type {};
template <typename T>
struct HasEqual<T, std::void_t<decltype(std::declval<const T&>().Equal(std::declval<const T&>()))>>
    : std::true_type {};

// Times compare by instant (Equal), everything else by ==.
template <typename T>
bool Same(const T& a, const T& b) {
  if constexpr (HasEqual<T>::value) {
    return a.Equal(b);
  } else {
    return a == b;
  }
}

template <typename T>
bool Same(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return !a && !b;
  return Same(*a, *b);
}
template <typename T>
bool Same(const reflect::Box<T>& a, const reflect::Box<T>& b) {
  if (!a || !b) return !a && !b;
  return Same(*a, *b);
}

}  // namespace internal

// The offending value of a field: texts, numbers and truth values as such,
// values with a text form of their own by that text, absent optionals as no
// value, lists of texts and described records as a typed literal.
template <typename T>
BadValue MakeBadValue(const T& v) {
  if constexpr (std::is_constructible_v<BadValue, const T&>) {
    return BadValue(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return BadValue::Literal(StringsLiteral(v));
  } else if constexpr (internal::HasString<T>::value) {
    return BadValue::Literal(v.String());
  } else if constexpr (internal::HasTypeInfo<T>::value) {
    return BadValue::Literal(reflect::SourceText(v));
  } else {
    return BadValue::Literal("<value>");
  }
}
template <typename T>
BadValue MakeBadValue(const std::optional<T>& v) {
  return v ? MakeBadValue(*v) : BadValue::Null();
}
template <typename T>
BadValue MakeBadValue(const reflect::Box<T>& v) {
  return v ? MakeBadValue(*v) : BadValue::Null();
}

// One Invalid "field is immutable" error when the values differ: times
// compare by instant (their Equal), other values by == (which compares
// quantities by value and selectors by their requirements).
template <typename T>
ErrorList ValidateImmutableField(const T& now, const T& before, const Path& path) {
  if (internal::Same(now, before)) return {};
  return {util::validation::field::Invalid(path, MakeBadValue(now), "field is immutable")};
}

// Owner references, all errors at the list's path (no index).
template <typename Ref>
std::string OwnerReferenceLiteral(const Ref& r) {
  std::string c = r.Controller ? (*r.Controller ? "true" : "false") : "nil";
  return "OwnerReference{APIVersion:" + util::validation::field::Quote(r.APIVersion) +
         ", Kind:" + util::validation::field::Quote(r.Kind) + ", Name:" + util::validation::field::Quote(r.Name) +
         ", UID:" + util::validation::field::Quote(std::string_view(r.UID)) + ", Controller:" + c + "}";
}

template <typename Ref>
std::string OwnerReferencesLiteral(const std::vector<Ref>& refs) {
  std::string out = "[]OwnerReference{";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ", ";
    out += OwnerReferenceLiteral(refs[i]);
  }
  return out + "}";
}

template <typename Ref>
ErrorList ValidateOwnerReference(const Ref& ref, const Path& path) {
  using util::validation::field::Invalid;
  ErrorList errs;
  runtime::schema::GroupVersionKind gvk = runtime::schema::FromAPIVersionAndKind(ref.APIVersion, ref.Kind);
  if (gvk.Version.empty()) errs.push_back(Invalid(path.Child("apiVersion"), ref.APIVersion, "version must not be empty"));
  if (gvk.Kind.empty()) errs.push_back(Invalid(path.Child("kind"), ref.Kind, "kind must not be empty"));
  if (ref.Name.empty()) errs.push_back(Invalid(path.Child("name"), ref.Name, "name must not be empty"));
  if (std::string_view(ref.UID).empty()) {
    errs.push_back(Invalid(path.Child("uid"), std::string_view(ref.UID), "uid must not be empty"));
  }
  if (IsDisallowedOwner(gvk)) {
    errs.push_back(Invalid(path, BadValue::Literal(OwnerReferenceLiteral(ref)), gvk.String() + " is disallowed from being an owner"));
  }
  return errs;
}

template <typename Ref>
ErrorList ValidateOwnerReferences(const std::vector<Ref>& refs, const Path& path) {
  ErrorList errs;
  std::string controller;
  for (const Ref& ref : refs) {
    util::validation::field::Append(errs, ValidateOwnerReference(ref, path));
    if (ref.Controller && *ref.Controller) {
      if (controller.empty()) {
        controller = ref.Name;
      } else {
        errs.push_back(util::validation::field::Invalid(
            path, BadValue::Literal(OwnerReferencesLiteral(refs)),
            "Only one reference can have Controller set to true. Found \"true\" in references for " + controller +
                " and " + ref.Name));
      }
    }
  }
  return errs;
}

// Pending initializer names, and a result that must be a failure. `Opt` is
// an optional (std::optional or Box) of the initializers record.
template <typename Opt>
ErrorList ValidateInitializers(const Opt& inits, const Path& path) {
  using util::validation::field::Invalid;
  ErrorList errs;
  if (!inits) return errs;
  const size_t pending = inits->Pending ? inits->Pending->size() : 0;
  for (size_t i = 0; i < pending; ++i) {
    const auto& name = (*inits->Pending)[i].Name;
    for (const std::string& m : util::validation::IsQualifiedName(name)) {
      errs.push_back(Invalid(path.Child("pending").Index(static_cast<int64_t>(i)), name, m));
    }
  }
  if (inits->Result && inits->Result->Status_ != "Failure") {
    errs.push_back(Invalid(path.Child("result", "status"), inits->Result->Status_, "must be 'Failure'"));
  }
  if (pending == 0 && !inits->Result) {
    errs.push_back(Invalid(path.Child("pending"), BadValue::Null(), "must be non-empty when result is not set"));
  }
  return errs;
}

template <typename Opt>
ErrorList ValidateInitializersUpdate(const Opt& now, const Opt& before, const Path& path) {
  using util::validation::field::Invalid;
  ErrorList errs;
  if (!before && now) {
    errs.push_back(Invalid(path, BadValue::Null(), "field is immutable once initialization has completed"));
  } else if (before && now) {
    if (!before->Result && now->Result) {
      if (now->Result->Status_ != "Failure") {
        errs.push_back(Invalid(path.Child("result", "status"), now->Result->Status_, "must be 'Failure'"));
      }
    } else if (before->Result) {
      util::validation::field::Append(errs, ValidateImmutableField(now->Result, before->Result, path.Child("result")));
    }
  }
  return errs;
}

// The create rules for a metadata record.
template <typename Meta>
ErrorList ValidateObjectMeta(const Meta& meta, bool requires_namespace, const ValidateNameFunc& name_fn,
                             const Path& path) {
  using namespace util::validation::field;
  ErrorList errs;
  if (!meta.GenerateName.empty()) {
    for (const std::string& m : name_fn(meta.GenerateName, true)) {
      errs.push_back(Invalid(path.Child("generateName"), meta.GenerateName, m));
    }
  }
  if (meta.Name.empty()) {
    errs.push_back(Required(path.Child("name"), "name or generateName is required"));
  } else {
    for (const std::string& m : name_fn(meta.Name, false)) errs.push_back(Invalid(path.Child("name"), meta.Name, m));
  }
  if (requires_namespace) {
    if (meta.Namespace.empty()) {
      errs.push_back(Required(path.Child("namespace"), ""));
    } else {
      for (const std::string& m : NameIsDNSLabel(meta.Namespace, false)) {
        errs.push_back(Invalid(path.Child("namespace"), meta.Namespace, m));
      }
    }
  } else if (!meta.Namespace.empty()) {
    errs.push_back(Forbidden(path.Child("namespace"), "not allowed on this type"));
  }
  if (!meta.ClusterName.empty()) {
    for (const std::string& m : NameIsDNS1035Label(meta.ClusterName, false)) {
      errs.push_back(Invalid(path.Child("clusterName"), meta.ClusterName, m));
    }
  }
  // Each field's path is made only for what may be wrong: every write
  // passes here, and most of these fields are empty, where none finds fault.
  if (meta.Generation < 0) Append(errs, ValidateNonnegativeField(meta.Generation, path.Child("generation")));
  if (!meta.Labels.empty()) Append(errs, ValidateLabels(meta.Labels, path.Child("labels")));
  if (!meta.Annotations.empty()) Append(errs, ValidateAnnotations(meta.Annotations, path.Child("annotations")));
  if (!meta.OwnerReferences.empty()) {
    Append(errs, ValidateOwnerReferences(meta.OwnerReferences, path.Child("ownerReferences")));
  }
  if (meta.Initializers) Append(errs, ValidateInitializers(meta.Initializers, path.Child("initializers")));
  if (!meta.Finalizers.empty()) Append(errs, ValidateFinalizers(meta.Finalizers, path.Child("finalizers")));
  return errs;
}

// Whether the update rules repair a malformed new record from the stored
// one before checking it: process-wide, on. The API server's
// --repair-malformed-updates option sets the core kinds' switch, not this
// one, so the generic registry's check always repairs.
void SetRepairMalformedUpdates(bool on);
bool RepairMalformedUpdates();

// The update rules. With `repair`, first repairs `now` from `before` (an
// empty UID, the creation time, a dropped deletion time or grace period keep
// the stored values; an unset stored creation time takes the new one);
// without, nothing is copied and a changed UID is reported first. Then
// checks.
template <typename Meta>
ErrorList ValidateObjectMetaUpdate(Meta& now, Meta& before, const Path& path, bool repair) {
  using namespace util::validation::field;
  ErrorList errs;
  if (repair) {
    if (std::string_view(now.UID).empty()) now.UID = before.UID;
    if (before.CreationTimestamp.IsZero()) {
      before.CreationTimestamp = now.CreationTimestamp;
    } else {
      now.CreationTimestamp = before.CreationTimestamp;
    }
    if (before.DeletionTimestamp && !before.DeletionTimestamp->IsZero()) {
      now.DeletionTimestamp = before.DeletionTimestamp;
    }
    if (before.DeletionGracePeriodSeconds && !now.DeletionGracePeriodSeconds) {
      now.DeletionGracePeriodSeconds = before.DeletionGracePeriodSeconds;
    }
  } else if (std::string_view(now.UID) != std::string_view(before.UID)) {
    errs.push_back(Invalid(path.Child("uid"), MakeBadValue(now.UID), "field is immutable"));
  }

  constexpr std::string_view kDeletionOnly = "field is immutable; may only be changed via deletion";
  if (now.DeletionGracePeriodSeconds &&
      (!before.DeletionGracePeriodSeconds || *now.DeletionGracePeriodSeconds != *before.DeletionGracePeriodSeconds)) {
    errs.push_back(Invalid(path.Child("deletionGracePeriodSeconds"), *now.DeletionGracePeriodSeconds, kDeletionOnly));
  }
  if (now.DeletionTimestamp &&
      (!before.DeletionTimestamp || !internal::Same(*now.DeletionTimestamp, *before.DeletionTimestamp))) {
    errs.push_back(Invalid(path.Child("deletionTimestamp"), MakeBadValue(*now.DeletionTimestamp), kDeletionOnly));
  }
  if (before.DeletionTimestamp) {
    Append(errs, ValidateNoNewFinalizers(now.Finalizers, before.Finalizers, path.Child("finalizers")));
  }
  if (now.ResourceVersion.empty()) {
    errs.push_back(Invalid(path.Child("resourceVersion"), now.ResourceVersion, "must be specified for an update"));
  }
  if (now.Generation < before.Generation) {
    errs.push_back(Invalid(path.Child("generation"), now.Generation, "must not be decremented"));
  }
  Append(errs, ValidateInitializersUpdate(now.Initializers, before.Initializers, path.Child("initializers")));
  Append(errs, ValidateImmutableField(now.Name, before.Name, path.Child("name")));
  Append(errs, ValidateImmutableField(now.Namespace, before.Namespace, path.Child("namespace")));
  Append(errs, ValidateImmutableField(std::string_view(now.UID), std::string_view(before.UID), path.Child("uid")));
  Append(errs, ValidateImmutableField(now.CreationTimestamp, before.CreationTimestamp, path.Child("creationTimestamp")));
  Append(errs, ValidateImmutableField(now.ClusterName, before.ClusterName, path.Child("clusterName")));
  Append(errs, ValidateLabels(now.Labels, path.Child("labels")));
  Append(errs, ValidateAnnotations(now.Annotations, path.Child("annotations")));
  Append(errs, ValidateOwnerReferences(now.OwnerReferences, path.Child("ownerReferences")));
  return errs;
}

// The update rules under the process-wide repair switch.
template <typename Meta>
ErrorList ValidateObjectMetaUpdate(Meta& now, Meta& before, const Path& path) {
  return ValidateObjectMetaUpdate(now, before, path, RepairMalformedUpdates());
}

}  // namespace unicorv::machinery::api::validation
