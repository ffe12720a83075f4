/*
 * Maps API kinds to the C++ types that hold them, and uses that map to create, default and convert
 * objects. Registration fills a table from kind to type, one from type to its kinds, and separate
 * tables for unversioned types; later calls read them and report an unregistered type or kind as
 * an error. Converting to a version first asks the target which kind it wants, then either
 * relabels the object or creates one of the wanted type and runs the converter. RelabelledKind
 * foretells the relabelling outcome and has to follow the same order of cases.
 */
#include "machinery/runtime/scheme.h"

#include "base/log.h"
#include "machinery/runtime/codec.h"
#include "base/strings/quote.h"

namespace unicorv::machinery::runtime {
namespace {

using base::strings::Quote;

constexpr char kNotSuitable[] = " is not suitable for converting to ";

// What the Is*Error tests recognise; each message says what is missing.
constexpr base::ErrorKind kErrNotRegistered{base::Code::kNotFound, "not registered"};
constexpr base::ErrorKind kErrMissingKind{base::Code::kInvalidArgument, "Object 'Kind' is missing"};
constexpr base::ErrorKind kErrMissingVersion{base::Code::kInvalidArgument, "Object 'apiVersion' is missing"};

}  // namespace

base::Status NewNotRegisteredErrForKind(const GroupVersionKind& gvk) {
  // Without a kind the lookup failed on the version as a whole, so the message names only that.
  if (gvk.Kind.empty()) {
    return base::Status(kErrNotRegistered, "no version " + Quote(gvk.GroupVersionOf().String()) + " has been registered");
  }
  if (gvk.Version == kAPIVersionInternal) {
    return base::Status(kErrNotRegistered, "no kind " + Quote(gvk.Kind) +
                                               " is registered for the internal version of group " + Quote(gvk.Group));
  }
  return base::Status(kErrNotRegistered,
                      "no kind " + Quote(gvk.Kind) + " is registered for version " + Quote(gvk.GroupVersionOf().String()));
}
base::Status NewNotRegisteredErrForType(const TypeInfo* t) {
  // Accepts a null type and prints <nil>; NewNotRegisteredErrForTarget below reads t directly and
  // needs a real one.
  return base::Status(kErrNotRegistered, "no kind is registered for the type " + (t ? t->name : std::string("<nil>")));
}
base::Status NewNotRegisteredErrForTarget(const TypeInfo* t, const GroupVersioner& target) {
  return base::Status(kErrNotRegistered, t->name + kNotSuitable + Quote(target.String()));
}
base::Status NewMissingKindErr(std::string_view where) {
  return base::Status(kErrMissingKind, "Object 'Kind' is missing in " + std::string(where));
}
base::Status NewMissingVersionErr(std::string_view where) {
  return base::Status(kErrMissingVersion, "Object 'apiVersion' is missing in " + std::string(where));
}
// These tests go by the error kind given at construction, not by the message, so the wording above
// can vary per call.
bool IsNotRegisteredError(const base::Status& st) { return base::Is(st, kErrNotRegistered); }
bool IsMissingKind(const base::Status& st) { return base::Is(st, kErrMissingKind); }
bool IsMissingVersion(const base::Status& st) { return base::Is(st, kErrMissingVersion); }

Scheme::Scheme() {
  // The callback keeps this and looks names up when called, so types registered after construction
  // are covered, and the scheme must stay at the same address while the converter is in use.
  converter_ = std::make_unique<conversion::Converter>([this](const TypeInfo* t) { return NameOf(t); });
  // Embedded object slots and raw extensions convert into each other.
  converter_->RegisterConversionFunc<Object, RawExtension>([](const Object& in, RawExtension& out, conversion::Scope&) {
    return Convert_runtime_Object_To_runtime_RawExtension(in, &out);
  });
  converter_->RegisterConversionFunc<RawExtension, Object>([](const RawExtension& in, Object& out, conversion::Scope&) {
    return Convert_runtime_RawExtension_To_runtime_Object(in, &out);
  });
  RegisterListOfTextConversions(*converter_);
  converter_->RegisterInputDefaults(reflect::TypeOf<std::map<std::string, std::vector<std::string>>>(), &JSONKeyMapper,
                                    conversion::kSkipMissingFields | conversion::kAllowTypeNameMismatch);
}

// Gives the converter one name per type, so that versions of a type whose C++ names differ can
// still be matched by kind.
std::string Scheme::NameOf(const TypeInfo* t) const {
  auto it = type_to_gvk_.find(t);
  if (it == type_to_gvk_.end() || it->second.empty()) {
    // Unregistered containers have no name of their own and give an empty text; other unregistered
    // types use their C++ name.
    switch (t->kind) {
      case reflect::Kind::kList: case reflect::Kind::kMap: case reflect::Kind::kOptional: case reflect::Kind::kBytes:
        return "";
      default:
        return t->name;
    }
  }
  // The internal type's first kind is preferred. For a type registered as apps/v1 Deployment this
  // looks up Deployment in the internal version of apps and returns the first kind that type was
  // registered under.
  for (const auto& gvk : it->second) {
    auto internal = gvk_to_type_.find({gvk.Group, kAPIVersionInternal, gvk.Kind});
    if (internal != gvk_to_type_.end()) {
      auto k = type_to_gvk_.find(internal->second);
      if (k != type_to_gvk_.end() && !k->second.empty()) return k->second.front().Kind;
    }
  }
  // No internal counterpart exists for any of its kinds, so the first registered kind serves as
  // the name.
  return it->second.front().Kind;
}

// One type may be registered under many kinds, but one kind has exactly one type. Repeating the
// same pair is harmless and leaves the tables as they were.
void Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, const TypeInfo* t) {
  if (gvk.Version.empty()) base::LogFatal("version is required on all types: {} {}", gvk.String(), t->name);
  if (t->kind != reflect::Kind::kRecord) base::LogFatal("All types must be pointers to structs.");
  auto it = gvk_to_type_.find(gvk);
  // Checked before the write below, which would otherwise replace the earlier type silently.
  if (it != gvk_to_type_.end() && it->second != t) {
    base::LogFatal("Double registration of different types for {}: old={}, new={}", gvk.String(), it->second->name, t->name);
  }
  gvk_to_type_[gvk] = t;
  auto& kinds = type_to_gvk_[t];
  for (const auto& k : kinds) {
    if (k == gvk) return;
  }
  // Appending keeps registration order, on which NameOf and the target's choice among several
  // kinds depend.
  kinds.push_back(gvk);
  // A new vector is made for each added kind instead of changing the shared one, so a holder of
  // the earlier list keeps seeing it unchanged.
  shared_kinds_[t] = std::make_shared<const std::vector<GroupVersionKind>>(kinds);
}

void Scheme::AddKnownType(const GroupVersion& gv, const TypeInfo* t) {
  if (t->kind != reflect::Kind::kRecord) base::LogFatal("All types must be pointers to structs.");
  // The kind name is the type's C++ name; use AddKnownTypeWithName when the two differ.
  AddKnownTypeWithName(gv.WithKind(t->name), t);
}

void Scheme::AddUnversionedType(const GroupVersion& gv, const TypeInfo* t) {
  GroupVersionKind k = gv.WithKind(t->name);
  AddKnownType(gv, t);
  // Records the one kind this type is known by when no version applies; conversion falls back to
  // it.
  unversioned_types_[t] = k;
  // The key is the kind name without group or version, because New looks it up that way. Two
  // unversioned types therefore cannot share a name even in different groups.
  auto it = unversioned_kinds_.find(k.Kind);
  if (it != unversioned_kinds_.end() && it->second != t) {
    base::LogFatal("{} has already been registered as unversioned kind {} - kind name must be unique", it->second->name,
                   Quote(k.String()));
  }
  unversioned_kinds_[k.Kind] = t;
}

void Scheme::AddFieldLabelConversionFunc(std::string version, std::string kind, FieldLabelConversionFunc fn) {
  // A second function for the same version and kind replaces the first.
  field_label_funcs_[version][kind] = std::move(fn);
}

std::map<std::string, const TypeInfo*> Scheme::KnownTypes(const GroupVersion& gv) const {
  std::map<std::string, const TypeInfo*> out;
  // Scans the whole table, so the cost grows with all registered kinds and not with those of gv.
  for (const auto& [gvk, t] : gvk_to_type_) {
    if (gvk.Group == gv.Group && gvk.Version == gv.Version) out[gvk.Kind] = t;
  }
  return out;
}

base::Result<ObjectKindsResult> Scheme::TypeKinds(const TypeInfo* t) const {
  auto it = shared_kinds_.find(t);
  // An entry is created only after a kind was added, so a list found here is never empty.
  if (it == shared_kinds_.end()) return NewNotRegisteredErrForType(t);
  return ObjectKindsResult{KindList(it->second), unversioned_types_.count(t) > 0};
}

base::Result<ObjectKindsResult> Scheme::ObjectKinds(const Object& obj) const {
  if (obj.empty()) return base::InvalidArgument("expected pointer, but got nil");
  return TypeKinds(obj.type());
}

base::Result<GroupVersionKind> Scheme::ObjectKind(const Object& obj) const {
  UNICORV_ASSIGN_OR_RETURN(auto r, ObjectKinds(obj));
  // With several kinds registered this takes the first; callers that must tell them apart need
  // ObjectKinds.
  return r.kinds.front();
}

// The second value says whether the type is registered at all, so {false, false} means unknown and
// {false, true} means versioned.
std::pair<bool, bool> Scheme::IsUnversioned(const Object& obj) const {
  if (obj.empty() || type_to_gvk_.count(obj.type()) == 0) return {false, false};
  return {unversioned_types_.count(obj.type()) > 0, true};
}

base::Result<ObjectPtr> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = gvk_to_type_.find(gvk);
  if (it != gvk_to_type_.end()) return std::make_shared<Object>(Object::New(it->second));
  // Unversioned kinds are found by name under any group and version: one registered under v1 is
  // also created for apps/v1. The exact lookup comes first, so a versioned type of that name wins.
  auto u = unversioned_kinds_.find(gvk.Kind);
  if (u != unversioned_kinds_.end()) return std::make_shared<Object>(Object::New(u->second));
  return NewNotRegisteredErrForKind(gvk);
}

void Scheme::Default(Object* obj) const {
  // A missing object or a type without a defaulter is left as it is, with no error.
  if (obj == nullptr || obj->empty()) return;
  auto it = defaulters_.find(obj->type());
  if (it != defaulters_.end()) it->second(obj->record());
}

base::Result<ObjectPtr> Scheme::Copy(const Object& obj) const { return std::make_shared<Object>(obj); }

base::Status Scheme::ConvertValues(const TypeInfo* st, const void* in, const TypeInfo* dt, void* out,
                                   const void* context) const {
  auto [flags, meta] = converter_->DefaultMeta(st);
  meta.Context = context;
  // Type names may differ only when no flags were set for the source type; flags that were set are
  // used as they stand.
  if (flags == 0) flags = conversion::kAllowTypeNameMismatch;
  return converter_->Convert(st, in, dt, out, flags, &meta);
}

base::Status Scheme::Convert(const Object& in, Object* out, const void* context) const {
  // The output must already hold an object, since its type is what selects the conversion.
  if (in.empty() || out == nullptr || out->empty()) return base::InvalidArgument("expected pointer, but got nil");
  return ConvertValues(in.type(), in.record(), out->type(), out->record(), context);
}

base::Result<std::pair<std::string, std::string>> Scheme::ConvertFieldLabel(std::string_view version,
                                                                           std::string_view kind,
                                                                           std::string_view label,
                                                                           std::string_view value) const {
  // Functions are looked up by version and then by kind, with a separate message for each miss.
  // The group plays no part.
  auto v = field_label_funcs_.find(version);
  if (v == field_label_funcs_.end()) {
    return base::InvalidArgument("No field label conversion function found for version: " + std::string(version));
  }
  auto k = v->second.find(std::string(kind));
  if (k == v->second.end()) {
    return base::InvalidArgument("No field label conversion function found for version " + std::string(version) +
                                 " and kind " + std::string(kind));
  }
  return k->second(label, value);
}

void Scheme::SetTargetKind(Object* obj, const GroupVersionKind& gvk) {
  // An internal object carries no kind in its own fields, so the header is cleared instead of
  // being given the internal version.
  if (gvk.Version == kAPIVersionInternal) obj->GetObjectKind().SetGroupVersionKind({});
  else obj->GetObjectKind().SetGroupVersionKind(gvk);
}

base::Result<ObjectPtr> Scheme::ConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const {
  return ConvertToVersionImpl(in, target, true);
}

base::Result<ObjectPtr> Scheme::UnsafeConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const {
  // Without a copy the input may itself be relabelled and returned, so the caller must be ready to
  // see it changed.
  return ConvertToVersionImpl(in, target, false);
}

// A result holding an empty kind differs from nullopt: it means the object would be relabelled
// with nothing, as for the internal version. Nullopt covers both a needed conversion and the
// inputs that ConvertToVersionImpl rejects.
std::optional<GroupVersionKind> Scheme::RelabelledKind(const Object& in, const GroupVersioner& target) const {
  // ConvertToVersionImpl's cases without a conversion, with the kind
  // SetTargetKind leaves.
  if (in.empty() || in.type()->kind != reflect::Kind::kRecord) return std::nullopt;
  auto kinds_it = type_to_gvk_.find(in.type());
  if (kinds_it == type_to_gvk_.end() || kinds_it->second.empty()) return std::nullopt;
  const auto& kinds = kinds_it->second;
  auto unv = unversioned_types_.find(in.type());
  auto target_kind = [](const GroupVersionKind& gvk) {
    return gvk.Version == kAPIVersionInternal ? GroupVersionKind{} : gvk;
  };
  // Call only after checking that unv was found, since it reads the entry.
  auto unversioned_kind = [&]() {
    auto [k, ok] = target.KindForGroupVersionKinds({unv->second});
    return target_kind(ok ? k : unv->second);
  };
  auto [gvk, ok] = target.KindForGroupVersionKinds(kinds);
  if (!ok) {
    if (unv != unversioned_types_.end()) return unversioned_kind();
    return std::nullopt;
  }
  // The target may answer with a kind this type is not registered under, through a match on group
  // alone; only a registered one needs no conversion.
  for (const auto& k : kinds) {
    if (k == gvk) return target_kind(gvk);
  }
  if (unv != unversioned_types_.end()) return unversioned_kind();
  return std::nullopt;
}

base::Result<ObjectPtr> Scheme::ConvertToVersionImpl(const ObjectPtr& in, const GroupVersioner& target,
                                                     bool copy) const {
  if (in == nullptr || in->empty()) return base::InvalidArgument("only pointer types may be converted: <nil>");
  const TypeInfo* t = in->type();
  if (t->kind != reflect::Kind::kRecord) {
    return base::InvalidArgument("only pointers to struct types may be converted: " + t->name);
  }
  auto kinds_it = type_to_gvk_.find(t);
  if (kinds_it == type_to_gvk_.end() || kinds_it->second.empty()) return NewNotRegisteredErrForType(t);
  const auto& kinds = kinds_it->second;
  auto unv = unversioned_types_.find(t);

  // Asks the target about the single unversioned kind and keeps that kind unchanged if the target
  // has no answer. It reads unv, so each call below follows a check that it was found.
  auto unversioned_kind = [&]() {
    auto [k, ok] = target.KindForGroupVersionKinds({unv->second});
    return ok ? k : unv->second;
  };
  auto no_conversion = [&](const GroupVersionKind& gvk) -> base::Result<ObjectPtr> {
    // Without copy, out is the caller's own object and the next line changes its kind.
    ObjectPtr out = copy ? std::make_shared<Object>(*in) : in;
    SetTargetKind(out.get(), gvk);
    return out;
  };

  auto [gvk, ok] = target.KindForGroupVersionKinds(kinds);
  // An unversioned type suits every target, so a refusal is an error only for versioned types.
  if (!ok) {
    if (unv != unversioned_types_.end()) return no_conversion(unversioned_kind());
    return NewNotRegisteredErrForTarget(t, target);
  }
  // The type already represents the wanted kind, so relabelling is enough. A type registered as
  // apps/v1 Deployment with target apps/v1 ends here; with target apps/v2 the wanted kind is
  // apps/v2 Deployment, and it goes on to the conversion below.
  for (const auto& k : kinds) {
    if (k == gvk) return no_conversion(gvk);
  }
  // Must come before New: an unversioned type has no per-version counterpart to convert into, so
  // it is relabelled even when the target's choice was not among its kinds.
  if (unv != unversioned_types_.end()) return no_conversion(unversioned_kind());

  // Fails if the wanted kind has no type, which can happen because a group match does not check
  // registration.
  UNICORV_ASSIGN_OR_RETURN(ObjectPtr out, New(gvk));
  ObjectPtr src = copy ? std::make_shared<Object>(*in) : in;
  auto [flags, meta] = converter_->DefaultMeta(t);
  // Conversion functions receive the whole target as context, not just the kind chosen from it.
  meta.Context = &target;
  UNICORV_RETURN_IF_ERROR(converter_->Convert(t, src->record(), out->type(), out->record(), flags, &meta));
  // Set after the conversion, so the label stands whatever the converter wrote into the object's
  // kind.
  SetTargetKind(out.get(), gvk);
  return out;
}

base::Status SchemeBuilder::AddToScheme(Scheme* s) const {
  // Runs in the order the functions were added and stops at the first error; what earlier
  // functions registered stays in the scheme.
  for (const auto& fn : fns_) UNICORV_RETURN_IF_ERROR(fn(s));
  return base::OkStatus();
}

}  // namespace unicorv::machinery::runtime
