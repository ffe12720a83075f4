// Transformers that route a stored value by its leading bytes: reads pick the
// first entry whose prefix the value starts with, writes always use the first
// entry. This is how several providers and several keys live side by side
// during a key rotation: everything still reads, only the first one writes,
// and a read through any other entry is reported stale so it gets rewritten.
//
// Thread safety: read-only after construction.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::value::encrypt {

struct PrefixTransformer {
  std::string Prefix;  // may be empty: matches every value
  TransformerPtr Transformer;
};

// The no-match error when the caller gives none.
inline constexpr char kNoMatchingTransformer[] = "the provided value does not match any of the supported transformers";

// `no_match` is the error returned when no entry answers a read.
TransformerPtr NewPrefixTransformers(base::Status no_match, std::vector<PrefixTransformer> transformers);

}  // namespace unicorv::server::storage::value::encrypt
