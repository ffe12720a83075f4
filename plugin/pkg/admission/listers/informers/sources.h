// The admission plugins' sources over the client library: cached reads from
// the shared informers (versioned records converted to the internal form
// where the two differ), live reads and writes through the clientset.
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "client/informers/factory.h"
#include "plugin/pkg/admission/listers/listers.h"

namespace unicorv::plugin::pkg::admission::listers::informers {

// Asks the factory for the limit range, service account, secret, storage
// class and pod preset informers (so that starting it starts them);
// `synced` is true once all their caches synced. Call before the factory is
// started.
std::shared_ptr<Sources> NewSources(client::informers::SharedInformerFactory& factory,
                                    std::shared_ptr<client::corvane::Clientset> client);

}  // namespace unicorv::plugin::pkg::admission::listers::informers
