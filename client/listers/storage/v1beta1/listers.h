// The storage/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/storage/types.h"
#include "pkg/apis/storage/v1beta1/register.h"

namespace unicorv::client::listers::storage::v1beta1 {

namespace api = ::unicorv::pkg::apis::storage;

using StorageClassLister = Lister<api::StorageClass>;

}  // namespace unicorv::client::listers::storage::v1beta1
