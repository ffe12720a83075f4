// The internal storage informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/storage/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::storage::internalversion {

namespace api = ::unicorv::pkg::apis::storage;
namespace listers = ::unicorv::pkg::client::listers::storage::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using StorageClassInformer = inf::TypedInformer<api::StorageClass, listers::StorageClassLister, CS>;

// Connects the storage class kind to the shared factory. It is a thin handle around one pointer,
// cheap to create wherever the informer is needed.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  StorageClassInformer StorageClasses() const {
    // Storage classes are cluster-wide, so the client accessor takes no namespace, unlike those of
    // namespaced kinds such as pod presets. The lambda runs against whichever clientset it is
    // passed, not one held here.
    return {f_, inf::NewInformer<api::StorageClass, CS>([](const CS& cs) { return cs.Storage()->StorageClasses(); }),
            {::unicorv::pkg::apis::storage::kGroupName, "storageclass"}};
  }

 private:
  // Held without ownership; whoever creates the factory also decides when it goes away.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::storage::internalversion
