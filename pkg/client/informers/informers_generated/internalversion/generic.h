// The internal informers by group, "__internal" and resource.
#pragma once

#include "client/informers/generic.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion {

// "no informer found for {group version resource}" for an unsupported triple.
base::Result<::unicorv::client::informers::GenericInformer> ForResource(
    SharedInformerFactory& f, const machinery::runtime::schema::GroupVersionResource& r);

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion
