// Lists whose items are the stored objects themselves: shared, never
// changed, each with the bytes it keeps per form, so that the list handler
// writes a list from memory without copying or encoding its items again;
// and gets whose answer is the object the watch cache holds, written the
// same way.
#pragma once

#include <functional>
#include <memory>
#include <string>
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

// A Getter that can hand out the object it reads shared. The answer is
// what Get answers with default options: `Item.Object` set (the stored
// object itself) or else `Object` (a copy of the caller's).
struct SharedGet {
  SharedItem Item;
  ObjectPtr Object;
};

class SharedGetter {
 public:
  virtual ~SharedGetter() = default;
  virtual std::pair<SharedGet, Error> GetShared(const Context& ctx, const std::string& name) const = 0;
};

// A reader whose gets and lists at a version wait for its cache (to be
// filled, to reach the version or, at version 0, to hold the writes
// answered through it): the wait without a thread. False when a read at `resource_version`
// would not wait now; else `then` runs once, from any thread (it should
// only post): with no error once the read waits no longer (read then), or
// with the read's own error once its time for the wait ran out.
class FreshReads {
 public:
  virtual ~FreshReads() = default;
  virtual bool WhenFresh(const std::string& resource_version, std::function<void(Error)> then) const = 0;
};

}  // namespace unicorv::server::registry::rest
