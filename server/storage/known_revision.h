// A point read for a caller that may already hold the key's object: the
// watch cache keeps each object decoded (and its encodings), so a read whose
// answer is the object the cache has needs no decode of its own.
#pragma once

#include <cstdint>
#include <string>

#include "server/storage/interfaces.h"

namespace unicorv::server::storage {

class KnownRevisionGetter {
 public:
  virtual ~KnownRevisionGetter() = default;
  // Reads the key as Get does (the same read point, errors and missing
  // key, without ignore_not_found). When the key's mod revision is `known`
  // (never for 0) `*same` is set and `out` is left as it was; otherwise
  // `out` is filled as Get fills it.
  virtual Error GetUnlessRevision(const Context& ctx, const std::string& key, uint64_t known, const ObjectPtr& out,
                                  bool* same) = 0;
};

}  // namespace unicorv::server::storage
