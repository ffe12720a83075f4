// An informer's write of one event into its indexer.
#pragma once

#include <utility>

#include "client/tools/cache/store.h"

namespace unicorv::client::tools::cache {

// Adds obj, or updates the item with its key: the item it replaced, if one
// was stored. An indexer of NewIndexer's finds the key once for both; any
// other is asked Get, then Update or Add.
base::Result<std::pair<Item, bool>> Upsert(Indexer& indexer, const Item& obj);

}  // namespace unicorv::client::tools::cache
