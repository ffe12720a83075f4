/*
 * Binds the definition records to their JSON keys and registers them under the group's internal
 * version. The field tables serve v1beta1 as well, since both versions use the same C++ types.
 * AddToScheme runs the functions held by a builder shared across the process.
 */
#include "extensions-server/apis/apiextensions/types.h"

namespace unicorv::extensions_server::apis::apiextensions {

namespace runtime = machinery::runtime;

// The order here is the order of the written keys. A key marked omitempty is left out when its
// value is empty, the others are always written: empty names come out as {"plural":"","kind":""}.
UNICORV_RECORD(CustomResourceDefinitionNames,
    UNICORV_FIELD(Plural, "plural"),
    UNICORV_FIELD(Singular, "singular,omitempty"),
    UNICORV_FIELD(ShortNames, "shortNames,omitempty"),
    UNICORV_FIELD(Kind, "kind"),
    UNICORV_FIELD(ListKind, "listKind,omitempty"))
UNICORV_RECORD(CustomResourceDefinitionSpec,
    UNICORV_FIELD(Group, "group"),
    UNICORV_FIELD(Version, "version"),
    UNICORV_FIELD(Names, "names"),
    UNICORV_FIELD(Scope, "scope"))
UNICORV_RECORD(CustomResourceDefinitionCondition,
    UNICORV_FIELD(Type, "type"),
    UNICORV_FIELD(Status, "status"),
    UNICORV_FIELD(LastTransitionTime, "lastTransitionTime"),
    UNICORV_FIELD(Reason, "reason,omitempty"),
    UNICORV_FIELD(Message, "message,omitempty"))
UNICORV_RECORD(CustomResourceDefinitionStatus,
    UNICORV_FIELD(Conditions, "conditions"),
    UNICORV_FIELD(AcceptedNames, "acceptedNames"))
UNICORV_RECORD(CustomResourceDefinition,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status"))
UNICORV_RECORD(CustomResourceDefinitionList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CustomResourceDefinition, CustomResourceDefinitionList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on the first call and never deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::extensions_server::apis::apiextensions
