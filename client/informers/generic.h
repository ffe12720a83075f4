// The informers by group, version and resource: the same shared informer the
// accessor chain gives, with a lister of untyped objects.
#pragma once

#include <memory>

#include "client/informers/factory.h"
#include "client/tools/cache/listers.h"

namespace unicorv::client::informers {

struct GenericInformer {
  std::shared_ptr<tools::cache::SharedIndexInformer> informer;
  machinery::runtime::schema::GroupResource resource;

  const std::shared_ptr<tools::cache::SharedIndexInformer>& Informer() const { return informer; }
  tools::cache::GenericLister Lister() const { return {informer->GetIndexer(), resource}; }
};

// Registers the kind's informer with the factory (not started). An
// unsupported triple: "no informer found for {group version resource}".
base::Result<GenericInformer> ForResource(SharedInformerFactory& f,
                                          const machinery::runtime::schema::GroupVersionResource& r);

}  // namespace unicorv::client::informers
