// The pass-through provider of an encryption configuration. Unlike the plain
// pass-through of the storage layer it refuses values that carry the marker
// of an encrypted value, so that a later provider of the list gets to read
// them and ciphertext never reaches a decoder.
#pragma once

#include "base/status.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::value::encrypt::identity {

inline constexpr base::ErrorKind kErrEncryptedData{base::Code::kFailedPrecondition,
                                                   "identity transformer tried to read encrypted data"};

// The one instance.
TransformerPtr NewEncryptCheckTransformer();

}  // namespace unicorv::server::storage::value::encrypt::identity
