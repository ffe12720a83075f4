// The admission plugins' sources over the client library: cached reads from
// the shared informers (versioned records converted to the internal form
// where the two differ), live reads and writes through the clientset.
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "client/informers/factory.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "plugin/pkg/admission/listers/listers.h"

namespace unicorv::plugin::pkg::admission::listers::informers {

// Asks the factory for the limit range, service account, secret, storage
// class and pod preset informers (so that starting it starts them);
// `synced` is true once all their caches synced. Call before the factory is
// started.
// The pod security policies of a cache (the assembly's informer, a test's
// indexer).
std::shared_ptr<const PodSecurityPolicyLister> NewPodSecurityPolicyLister(
    client::listers::extensions::v1beta1::PodSecurityPolicyLister lister);

// The pod security policy informer is asked for too, with its own sync
// flag, so that plugins that do not read policies never wait for them.
std::shared_ptr<Sources> NewSources(client::informers::SharedInformerFactory& factory,
                                    std::shared_ptr<client::corvane::Clientset> client);

}  // namespace unicorv::plugin::pkg::admission::listers::informers
