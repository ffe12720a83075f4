// The versioned clientset of controllers, the scheduler and the node agent:
// the client library's clientset under the name those components know.
#pragma once

#include "client/corvane/clientset.h"

namespace unicorv::pkg::client::clientset_generated::clientset {

using ::unicorv::client::corvane::Clientset;
namespace typed = ::unicorv::client::corvane::typed;

}  // namespace unicorv::pkg::client::clientset_generated::clientset
