// A list read that hands out each item as the storage holds it (its key,
// its bytes after the value transformer, its mod revision) with a decode
// that fills an item exactly as List fills it: so that a caller that
// already holds an item decoded at that revision (the watch cache) uses
// its own and decodes only the rest.
//
// Thread safety: as the storage's own reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage/interfaces.h"

namespace unicorv::server::storage {

struct StoredItem {
  // The key below the listed key: "ns/name" for a list of "pods".
  std::string Name;
  std::string Data;       // the codec's bytes
  uint64_t Revision = 0;  // the key's mod revision
};

class StoredLister {
 public:
  virtual ~StoredLister() = default;
  // What List without a resource version reads under `key`, at the same
  // read point, in its order (an item the transformer refuses is left out,
  // as List leaves it out), and the list's revision.
  virtual Error ListStored(const Context& ctx, const std::string& key, std::vector<StoredItem>* items,
                           uint64_t* revision) = 0;
  // Fills `out` (a new object of the list's item type) as List fills that
  // item: decoded, with its resource version; List's error when it does not
  // decode.
  virtual Error DecodeStored(const StoredItem& item, const ObjectPtr& out) const = 0;
};

}  // namespace unicorv::server::storage
