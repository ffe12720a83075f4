// The definitions informer: Apiextensions().InternalVersion().CustomResourceDefinitions().
#pragma once

#include "client/informers/typed_informer.h"
#include "extensions-server/client/clientset/internalclientset/clientset.h"
#include "extensions-server/client/listers/apiextensions/internalversion/listers.h"

namespace unicorv::extensions_server::client::informers::internalversion::apiextensions::internalversion {

namespace api = ::unicorv::extensions_server::apis::apiextensions;
namespace listers = ::unicorv::extensions_server::client::listers::apiextensions::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::extensions_server::client::clientset::internalclientset::Clientset;

using CustomResourceDefinitionInformer =
    inf::TypedInformer<api::CustomResourceDefinition, listers::CustomResourceDefinitionLister, CS>;

// A light accessor that can be made anew for each call, because the informers themselves are kept
// by the factory it points to.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  // The lambda tells a new informer which client of the clientset to use. Repeated calls on one
  // factory give the same informer. The resource name here is singular, and it is the one the
  // typed lister puts in its not-found errors.
  CustomResourceDefinitionInformer CustomResourceDefinitions() const {
    return {f_, inf::NewInformer<api::CustomResourceDefinition, CS>([](const CS& cs) {
              return cs.Apiextensions()->CustomResourceDefinitions();
            }),
            {api::kGroupName, "customresourcedefinition"}};
  }

 private:
  // Borrowed, so the factory must outlive this object and the accessors made from it.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::extensions_server::client::informers::internalversion::apiextensions::internalversion
