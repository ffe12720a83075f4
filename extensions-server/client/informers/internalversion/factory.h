// The definitions group's shared informer factory (one informer per record
// type over the definitions clientset); the custom resource server makes it
// with a resync of 5 minutes.
#pragma once

#include <memory>

#include "base/status.h"
#include "client/informers/factory_core.h"
#include "client/informers/generic.h"
#include "extensions-server/client/informers/internalversion/apiextensions/internalversion/interface.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::extensions_server::client::informers::internalversion {

using CS = ::unicorv::extensions_server::client::clientset::internalclientset::Clientset;

// The informer and lister of one resource picked by name.
using GenericInformer = ::unicorv::client::informers::GenericInformer;

class SharedInformerFactory final : public ::unicorv::client::informers::InformerFactoryCore<CS> {
 public:
  using InformerFactoryCore::InformerFactoryCore;
  using Base = ::unicorv::client::informers::internalinterfaces::SharedInformerFactoryFor<CS>;

  struct ApiextensionsGroup {
    Base* f;
    apiextensions::internalversion::Interface InternalVersion() const { return apiextensions::internalversion::Interface(f); }
  };
  ApiextensionsGroup Apiextensions() { return {this}; }

  // Only the internal "customresourcedefinitions"; anything else:
  // "no informer found for {group version resource}".
  base::Result<GenericInformer> ForResource(const machinery::runtime::schema::GroupVersionResource& r);
};

}  // namespace unicorv::extensions_server::client::informers::internalversion
