// The definitions lister over its informer's cache (cluster-scoped: by name).
#pragma once

#include "client/listers/lister.h"
#include "extensions-server/apis/apiextensions/types.h"

namespace unicorv::extensions_server::client::listers::apiextensions::internalversion {

namespace api = ::unicorv::extensions_server::apis::apiextensions;

using CustomResourceDefinitionLister = ::unicorv::client::listers::Lister<api::CustomResourceDefinition>;

}  // namespace unicorv::extensions_server::client::listers::apiextensions::internalversion
