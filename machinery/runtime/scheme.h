// Scheme: the registry of kinds. Each API group installs its record types
// under a GroupVersionKind at start-up; afterwards the scheme answers which
// kinds an object is, creates objects by kind, defaults, copies and converts
// them between the internal and the versioned forms, and translates field
// selector labels.
//
// Thread safety: registration happens on the initialising thread before the
// scheme is shared; afterwards every operation only reads and may run on any
// number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "machinery/conversion/converter.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime {

using FieldLabelConversionFunc =
    std::function<base::Result<std::pair<std::string, std::string>>(std::string_view label, std::string_view value)>;

// Error values of the scheme; tell them apart with the Is... predicates.
base::Status NewNotRegisteredErrForKind(const GroupVersionKind& gvk);
base::Status NewNotRegisteredErrForType(const TypeInfo* t);
base::Status NewNotRegisteredErrForTarget(const TypeInfo* t, const GroupVersioner& target);
base::Status NewMissingKindErr(std::string_view data);
base::Status NewMissingVersionErr(std::string_view data);
bool IsNotRegisteredError(const base::Status& st);
bool IsMissingKind(const base::Status& st);
bool IsMissingVersion(const base::Status& st);

class Scheme : public ObjectTyper,
               public ObjectCreater,
               public ObjectConvertor,
               public ObjectDefaulter,
               public ObjectCopier {
 public:
  Scheme();
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Registration (fatal on faults only registration code can cause).
  template <typename... T>
  void AddKnownTypes(const GroupVersion& gv) {
    (AddKnownType(gv, reflect::TypeOf<T>()), ...);
  }
  // Under gv with the type's own name as kind; a type that is not a record
  // is refused before the version is looked at.
  void AddKnownType(const GroupVersion& gv, const TypeInfo* t);
  void AddKnownTypeWithName(const GroupVersionKind& gvk, const TypeInfo* t);
  template <typename T>
  void AddKnownTypeWithName(const GroupVersionKind& gvk) { AddKnownTypeWithName(gvk, reflect::TypeOf<T>()); }
  template <typename... T>
  void AddUnversionedTypes(const GroupVersion& gv) {
    (AddUnversionedType(gv, reflect::TypeOf<T>()), ...);
  }
  void AddUnversionedType(const GroupVersion& gv, const TypeInfo* t);
  template <typename T>
  void AddTypeDefaultingFunc(std::function<void(T*)> fn) {
    defaulters_[reflect::TypeOf<T>()] = [fn = std::move(fn)](void* v) { fn(static_cast<T*>(v)); };
  }
  void AddFieldLabelConversionFunc(std::string version, std::string kind, FieldLabelConversionFunc fn);

  // Conversion registrations, forwarded to the converter.
  template <typename In, typename Out>
  void AddConversionFunc(std::function<base::Status(const In&, Out&, conversion::Scope&)> fn) {
    converter_->RegisterConversionFunc<In, Out>(std::move(fn));
  }
  template <typename In, typename Out>
  void AddGeneratedConversionFunc(std::function<base::Status(const In&, Out&, conversion::Scope&)> fn) {
    converter_->RegisterGeneratedConversionFunc<In, Out>(std::move(fn));
  }
  void AddIgnoredConversionType(const TypeInfo* from, const TypeInfo* to) { converter_->RegisterIgnoredConversion(from, to); }
  void AddGenericConversionFunc(conversion::GenericConversionFunc fn) { converter_->AddGenericConversionFunc(std::move(fn)); }
  void RegisterInputDefaults(const TypeInfo* in, conversion::FieldMappingFunc fn, uint32_t flags) {
    converter_->RegisterInputDefaults(in, std::move(fn), flags);
  }
  void AddStructFieldConversion(const TypeInfo* src_type, std::string src_name, const TypeInfo* dest_type,
                                std::string dest_name) {
    converter_->SetStructFieldCopy(src_type, std::move(src_name), dest_type, std::move(dest_name));
  }
  void Log(conversion::DebugLogger logger) { converter_->SetDebug(std::move(logger)); }
  conversion::Converter& Converter() { return *converter_; }
  const conversion::Converter& Converter() const { return *converter_; }

  // Queries.
  std::map<std::string, const TypeInfo*> KnownTypes(const GroupVersion& gv) const;
  const std::unordered_map<GroupVersionKind, const TypeInfo*>& AllKnownTypes() const { return gvk_to_type_; }
  base::Result<ObjectKindsResult> ObjectKinds(const Object& obj) const override;
  base::Result<ObjectKindsResult> TypeKinds(const TypeInfo* t) const;
  // The preferred kind.
  base::Result<GroupVersionKind> ObjectKind(const Object& obj) const;
  bool Recognizes(const GroupVersionKind& gvk) const override { return gvk_to_type_.count(gvk) > 0; }
  // (unversioned, registered).
  std::pair<bool, bool> IsUnversioned(const Object& obj) const;
  base::Result<ObjectPtr> New(const GroupVersionKind& gvk) const override;
  void Default(Object* obj) const override;
  base::Result<ObjectPtr> Copy(const Object& obj) const override;

  base::Status Convert(const Object& in, Object* out, const void* context) const override;
  // The same over any described values (query values into an option record).
  base::Status ConvertValues(const TypeInfo* st, const void* in, const TypeInfo* dt, void* out,
                             const void* context) const;
  base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version, std::string_view kind,
                                                                     std::string_view label,
                                                                     std::string_view value) const override;
  base::Result<ObjectPtr> ConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const override;
  std::optional<GroupVersionKind> RelabelledKind(const Object& in, const GroupVersioner& target) const override;
  // Without copying first: the result may be `in` itself or share its data.
  base::Result<ObjectPtr> UnsafeConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const;

  // The name the converter compares: a registered type's internal kind name.
  std::string NameOf(const TypeInfo* t) const;

 private:
  base::Result<ObjectPtr> ConvertToVersionImpl(const ObjectPtr& in, const GroupVersioner& target, bool copy) const;
  static void SetTargetKind(Object* obj, const GroupVersionKind& gvk);

  std::unordered_map<GroupVersionKind, const TypeInfo*> gvk_to_type_;
  std::unordered_map<const TypeInfo*, std::vector<GroupVersionKind>> type_to_gvk_;
  // type_to_gvk_'s lists as TypeKinds hands them out, made anew at each registration.
  std::unordered_map<const TypeInfo*, std::shared_ptr<const std::vector<GroupVersionKind>>> shared_kinds_;
  std::unordered_map<const TypeInfo*, GroupVersionKind> unversioned_types_;
  std::unordered_map<std::string, const TypeInfo*> unversioned_kinds_;
  std::map<std::string, std::map<std::string, FieldLabelConversionFunc>, std::less<>> field_label_funcs_;
  std::unordered_map<const TypeInfo*, std::function<void(void*)>> defaulters_;
  std::unique_ptr<conversion::Converter> converter_;
};

// An ordered list of registration functions, run in order by AddToScheme.
class SchemeBuilder {
 public:
  using Func = std::function<base::Status(Scheme*)>;
  SchemeBuilder() = default;
  explicit SchemeBuilder(std::vector<Func> fns) : fns_(std::move(fns)) {}
  void Register(Func fn) { fns_.push_back(std::move(fn)); }
  // Stops at, and returns, the first error.
  base::Status AddToScheme(Scheme* s) const;

 private:
  std::vector<Func> fns_;
};

}  // namespace unicorv::machinery::runtime
