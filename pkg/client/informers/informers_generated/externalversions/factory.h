// The versioned shared informer factory and listers: the client library's
// under the names controllers know.
#pragma once

#include "client/informers/factory.h"

namespace unicorv::pkg::client::informers::informers_generated::externalversions {

using ::unicorv::client::informers::SharedInformerFactory;

// The versioned factory of the controller manager and the scheduler.
inline std::shared_ptr<SharedInformerFactory> NewInformerFactory(
    std::shared_ptr<::unicorv::client::corvane::Clientset> client, base::clock::Duration default_resync) {
  return ::unicorv::client::informers::NewSharedInformerFactory(std::move(client), default_resync);
}
namespace listers = ::unicorv::client::listers;

}  // namespace unicorv::pkg::client::informers::informers_generated::externalversions
