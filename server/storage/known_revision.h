// A point read for a caller that may already hold the key's object: the
// watch cache keeps each object decoded (and its encodings), so a read whose
// answer is the object the cache has needs no decode of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/storage/interfaces.h"

namespace unicorv::server::storage {

class KnownRevisionGetter {
 public:
  virtual ~KnownRevisionGetter() = default;
  // Reads the key as Get does (the same read point, errors and missing
  // key, without ignore_not_found). When the key's mod revision is `known`
  // (never for 0) `*same` is set and nothing is made; otherwise `*out`
  // becomes `make()` (an empty object of the key's type) filled as Get
  // fills it. A holder of the known revision's object makes none per read.
  virtual Error GetUnlessRevision(const Context& ctx, const std::string& key, uint64_t known,
                                  const std::function<ObjectPtr()>& make, ObjectPtr* out, bool* same) = 0;
};

}  // namespace unicorv::server::storage
