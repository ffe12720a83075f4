/*
 * Either annotation set to exactly "true" is enough: a current key of "false" does not override a
 * beta key of "true".
 */
#include "pkg/apis/storage/helpers.h"

namespace unicorv::pkg::apis::storage {

bool IsDefaultAnnotation(const machinery::apis::meta::v1::ObjectMeta& meta) {
  auto marks = [&](const char* key) {
    auto it = meta.Annotations.find(key);
    return it != meta.Annotations.end() && it->second == "true";
  };
  return marks(kIsDefaultStorageClassAnnotation) || marks(kBetaIsDefaultStorageClassAnnotation);
}

}  // namespace unicorv::pkg::apis::storage
