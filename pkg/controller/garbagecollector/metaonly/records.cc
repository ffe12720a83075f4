/*
 * Ties the two metadata records to their JSON member names, which the decoding in FromUnstructured
 * relies on, and renders one record as text.
 */
#include "machinery/reflect/type.h"
#include "pkg/controller/garbagecollector/metaonly/types.h"

namespace unicorv::pkg::controller::garbagecollector::metaonly {

// TypeMeta is inlined, so its members sit at the top level of the JSON, beside "metadata".
UNICORV_RECORD(MetadataOnlyObject, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata,omitempty"))
UNICORV_RECORD(MetadataOnlyObjectList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata,omitempty"),
               UNICORV_FIELD(Items, "items"))

std::string MetadataOnlyObject::String() const {
  const auto& t = ObjectMeta.DeletionTimestamp;
  return TypeMeta.APIVersion + "/" + TypeMeta.Kind + ", name: " + ObjectMeta.Name +
         ", DeletionTimestamp:" + (t ? t->String() : std::string("<nil>"));
}

}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
