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
#include <string_view>
#include <vector>

#include "server/storage/interfaces.h"

namespace unicorv::server::storage {

struct StoredItem {
  // The key below the listed key: "ns/name" for a list of "pods".
  std::string Name;
  std::string Data;       // the codec's bytes
  uint64_t Revision = 0;  // the key's mod revision
  // Refused by the transformer when its bytes were read: List leaves it out.
  bool Left = false;
};

// The names and mod revisions of ListStoredIndex, flat: each stored key one
// after another in Keys, ending at its entry of Ends, its name after the
// first Skip bytes (the listed key's prefix).
struct StoredNames {
  std::string Keys;
  size_t Skip = 0;
  std::vector<uint32_t> Ends;
  std::vector<int64_t> Revisions;

  size_t size() const { return Ends.size(); }
  std::string_view Name(size_t i) const {
    const size_t from = (i == 0 ? 0 : Ends[i - 1]) + Skip;
    return std::string_view(Keys).substr(from, Ends[i] - from);
  }
};

class StoredLister {
 public:
  virtual ~StoredLister() = default;
  // What List without a resource version reads under `key`, at the same
  // read point, in its order (an item the transformer refuses is left out,
  // as List leaves it out), and the list's revision.
  virtual Error ListStored(const Context& ctx, const std::string& key, std::vector<StoredItem>* items,
                           uint64_t* revision) = 0;
  // ListStored's items without their bytes (names and revisions only), at
  // the same kind of read point, read from the store's key index alone; with
  // `*indexed` false (and nothing read) when the store has no such read.
  virtual Error ListStoredIndex(const Context& ctx, const std::string& key, StoredNames* items, uint64_t* revision,
                                bool* indexed) = 0;
  // Fills the bytes of each of `want` (items ListStoredIndex gave for `key`
  // at `revision`) as they were at that revision, whatever changed since;
  // an item the transformer refuses is marked Left. An error (the revision
  // compacted away meanwhile) leaves the items in no defined state.
  virtual Error ReadStoredAt(const Context& ctx, const std::string& key, uint64_t revision,
                             const std::vector<StoredItem*>& want) = 0;
  // Fills `out` (a new object of the list's item type) as List fills that
  // item: decoded, with its resource version; List's error when it does not
  // decode.
  virtual Error DecodeStored(const StoredItem& item, const ObjectPtr& out) const = 0;
};

}  // namespace unicorv::server::storage
