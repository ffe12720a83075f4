// Storage classes: a cluster-scoped provisioner name and the opaque
// parameters handed to it. The internal, v1 and v1beta1 forms are the same
// records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::storage {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "storage.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct StorageClass {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::string Provisioner;
  // Absent and empty differ: an update may not turn one into the other.
  std::optional<std::map<std::string, std::string>> Parameters;
  bool operator==(const StorageClass&) const = default;
};
UNICORV_DECLARE_RECORD(StorageClass);

struct StorageClassList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<StorageClass> Items;
  bool operator==(const StorageClassList&) const = default;
};
UNICORV_DECLARE_RECORD(StorageClassList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

// Registration of one served version ("v1" or "v1beta1"): the kinds, the
// common option kinds, and no defaults.
base::Status AddVersionTo(machinery::runtime::Scheme* scheme, const machinery::runtime::GroupVersion& gv);

}  // namespace unicorv::pkg::apis::storage
