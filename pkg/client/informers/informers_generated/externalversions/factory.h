// The versioned shared informer factory and listers: the client library's
// under the names controllers know.
#pragma once

#include "client/informers/factory.h"

namespace unicorv::pkg::client::informers::informers_generated::externalversions {

using ::unicorv::client::informers::SharedInformerFactory;
namespace listers = ::unicorv::client::listers;

}  // namespace unicorv::pkg::client::informers::informers_generated::externalversions
