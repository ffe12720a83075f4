// A watch stream that applies a store's decorator to every object it hands
// on. A decorator error becomes one ERROR event (500 InternalError) and ends
// the stream.
#pragma once

#include <functional>
#include <memory>

#include "machinery/util/errors/errors.h"
#include "machinery/watch/watch.h"

namespace unicorv::machinery::runtime {
class Object;
}  // namespace unicorv::machinery::runtime

namespace unicorv::server::registry::generic::registry {

// One thread per stream; Stop (any thread, any number of times) ends it.
std::shared_ptr<machinery::watch::Interface> NewDecoratedWatcher(
    std::shared_ptr<machinery::watch::Interface> inner,
    std::function<machinery::util::errors::Error(machinery::runtime::Object&)> decorator);

}  // namespace unicorv::server::registry::generic::registry
