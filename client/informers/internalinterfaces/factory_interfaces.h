// The narrow factory contract that typed informers hold, apart from the
// full factory with its group accessors.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "client/tools/cache/shared_informer.h"

namespace unicorv::client::corvane {
class Clientset;
}

namespace unicorv::client::informers::internalinterfaces {

// Makes one kind's informer over a clientset of type CS (the client
// library's or the internal one).
template <typename CS>
using NewInformerFuncFor = std::function<std::shared_ptr<tools::cache::SharedIndexInformer>(
    const std::shared_ptr<CS>& client, base::clock::Duration resync)>;
using NewInformerFunc = NewInformerFuncFor<corvane::Clientset>;

template <typename CS>
class SharedInformerFactoryFor {
 public:
  virtual ~SharedInformerFactoryFor() = default;
  // The one informer of `type`, made with `make` on the first request.
  virtual std::shared_ptr<tools::cache::SharedIndexInformer> InformerFor(const machinery::reflect::TypeInfo* type,
                                                                          const NewInformerFuncFor<CS>& make) = 0;
  // Launches every informer not yet started (on its reflector's thread and
  // the shared delivery threads) until `stop`, and returns at once. Each
  // informer is taken by one call only: a call whose stop is already given
  // marks it started without running it, and no later call runs it.
  virtual void Start(std::stop_token stop) = 0;
};
using SharedInformerFactory = SharedInformerFactoryFor<corvane::Clientset>;

}  // namespace unicorv::client::informers::internalinterfaces
