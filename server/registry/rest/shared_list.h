// Lists whose items are the stored objects themselves: shared, never
// changed, each with the bytes it keeps per form, so that the list handler
// writes a list from memory without copying or encoding its items again.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "server/registry/rest/rest.h"
#include "server/storage/cacher/item_encodings.h"

namespace unicorv::server::registry::rest {

// The object and its kept encodings (null: encode it for each list).
using SharedItem = ::unicorv::server::storage::cacher::SharedObject;

struct SharedList {
  // With Shared: the list's own fields (version) and no items; else the
  // whole answer, as Lister::List gives it.
  ObjectPtr List;
  bool Shared = false;
  std::vector<SharedItem> Items;  // with Shared, in the list's order
};

// A Lister that can hand out its items shared. The answer holds what List
// would answer for the same options, items and version alike.
class SharedLister {
 public:
  virtual ~SharedLister() = default;
  virtual std::pair<SharedList, Error> ListShared(const Context& ctx,
                                                  const metainternalversion::ListOptions* options) const = 0;
};

}  // namespace unicorv::server::registry::rest
