/*
 * Maps the storage records' fields to their JSON names and registers both kinds with a scheme.
 * AddToScheme runs the builder's single step for the internal version, while AddVersionTo does the
 * work for a version the caller names and adds the common option kinds as well.
 */
#include "pkg/apis/storage/types.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::storage {

namespace runtime = machinery::runtime;

UNICORV_RECORD(StorageClass,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Provisioner, "provisioner"),
    UNICORV_FIELD(Parameters, "parameters,omitempty"))
UNICORV_RECORD(StorageClassList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<StorageClass, StorageClassList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Never deleted, so references stay valid even during static destruction.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

base::Status AddVersionTo(runtime::Scheme* scheme, const runtime::GroupVersion& gv) {
  scheme->AddKnownTypes<StorageClass, StorageClassList>(gv);
  machinery::apis::meta::v1::AddToGroupVersion(scheme, gv);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::storage
