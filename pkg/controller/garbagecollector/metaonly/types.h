// Objects of any kind reduced to their type and object metadata: what the
// garbage collector's own monitors keep in their caches, so no record type
// of the watched kind is needed and nothing but metadata is held.
#pragma once

#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::controller::garbagecollector::metaonly {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct MetadataOnlyObject {
  metav1::TypeMeta TypeMeta;  // inline
  metav1::ObjectMeta ObjectMeta;
  // "apiVersion/kind, name: name, DeletionTimestamp:time-or-<nil>".
  std::string String() const;
  bool operator==(const MetadataOnlyObject&) const = default;
};
UNICORV_DECLARE_RECORD(MetadataOnlyObject);

struct MetadataOnlyObjectList {
  metav1::TypeMeta TypeMeta;  // inline
  metav1::ListMeta ListMeta;
  std::vector<MetadataOnlyObject> Items;
  bool operator==(const MetadataOnlyObjectList&) const = default;
};
UNICORV_DECLARE_RECORD(MetadataOnlyObjectList);

}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
