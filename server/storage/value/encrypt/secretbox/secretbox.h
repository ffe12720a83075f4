// XSalsa20-Poly1305 at rest: a fresh 24-byte nonce, then the sealed box (the
// 16-byte tag before the ciphertext).
//
// Thread safety: read-only after construction.
#pragma once

#include <array>

#include "base/status.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::value::encrypt::secretbox {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kOverhead = 16;

inline constexpr base::ErrorKind kErrOpen{base::Code::kDataLoss, "output array was not large enough for encryption"};
inline constexpr base::ErrorKind kErrKeySize{base::Code::kInvalidArgument, "secretbox key must be 32 bytes"};

using Key = std::array<unsigned char, kKeySize>;

// "secretbox key must be 32 bytes, got N" for any other length.
base::Result<Key> KeyFromBytes(std::string_view bytes);

TransformerPtr NewSecretboxTransformer(const Key& key);

}  // namespace unicorv::server::storage::value::encrypt::secretbox
