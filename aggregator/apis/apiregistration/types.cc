/*
 * Binds the fields of the APIService records to their serialized names and registers the kind and
 * its list under the internal group version. AddToScheme runs the builder, which in turn calls
 * AddKnownTypes on the given scheme.
 */
#include "aggregator/apis/apiregistration/types.h"

namespace unicorv::aggregator::apis::apiregistration {

namespace runtime = machinery::runtime;

// The tags below decide the wire form: a field without omitempty is written even when unset, as
// service and caBundle are, which then appear as null. Conditions are marked to merge by type, in
// line with SetAPIServiceCondition, which matches entries by type too.
UNICORV_RECORD(ServiceReference,
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Name, "name,omitempty"))
UNICORV_RECORD(APIServiceSpec,
    UNICORV_FIELD(Service, "service"),
    UNICORV_FIELD(Group, "group,omitempty"),
    UNICORV_FIELD(Version, "version,omitempty"),
    UNICORV_FIELD(InsecureSkipTLSVerify, "insecureSkipTLSVerify,omitempty"),
    UNICORV_FIELD(CABundle, "caBundle"),
    UNICORV_FIELD(GroupPriorityMinimum, "groupPriorityMinimum").Proto(7),
    UNICORV_FIELD(VersionPriority, "versionPriority"))
UNICORV_RECORD(APIServiceCondition,
    UNICORV_FIELD(Type, "type"),
    UNICORV_FIELD(Status, "status"),
    UNICORV_FIELD(LastTransitionTime, "lastTransitionTime,omitempty"),
    UNICORV_FIELD(Reason, "reason,omitempty"),
    UNICORV_FIELD(Message, "message,omitempty"))
UNICORV_RECORD(APIServiceStatus,
    UNICORV_FIELD(Conditions, "conditions,omitempty").Patch("merge", "type"))
UNICORV_RECORD(APIService,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status"))
UNICORV_RECORD(APIServiceList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<APIService, APIServiceList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Created on first use and never deleted, so the returned reference stays valid even while other
  // static objects are being destroyed at exit.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::aggregator::apis::apiregistration
