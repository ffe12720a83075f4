// The internal storage listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/storage/types.h"

namespace unicorv::pkg::client::listers::storage::internalversion {

namespace api = ::unicorv::pkg::apis::storage;
namespace listers = ::unicorv::client::listers;

using StorageClassLister = listers::Lister<api::StorageClass>;

}  // namespace unicorv::pkg::client::listers::storage::internalversion
