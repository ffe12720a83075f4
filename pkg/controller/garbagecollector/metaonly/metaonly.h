// Reading any resource as metadata only: untyped objects reduced to
// MetadataOnlyObject, and a list-and-watch over an untyped client whose lists
// and events carry only those records (members beyond the type and object
// metadata are dropped on decoding).
//
// Thread safety: the list-watch may be used from the informer's threads.
#pragma once

#include <memory>

#include "base/status.h"
#include "client/dynamic/client.h"
#include "client/tools/cache/listwatch.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "pkg/controller/garbagecollector/metaonly/types.h"

namespace unicorv::pkg::controller::garbagecollector::metaonly {

base::Result<MetadataOnlyObject> FromUnstructured(const machinery::apis::meta::v1::unstructured::Unstructured& u);

// Lists and watches the resource in all namespaces.
std::shared_ptr<client::tools::cache::ListerWatcher> NewListWatch(client::dynamic::ResourceClient rc);

}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
