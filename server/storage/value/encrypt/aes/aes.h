// AES at rest: GCM (nonce, ciphertext, tag; the value's location bound in as
// authenticated data) and CBC (IV, ciphertext with PKCS#7 padding). The key
// length picks AES-128, -192 or -256. Both build their mode objects on every
// call and hold nothing but the key.
//
//   auto block = aes::NewCipher(key);            // 16, 24 or 32 bytes
//   value::TransformerPtr t = aes::NewGCMTransformer(*block);
//
// Thread safety: read-only after construction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::value::encrypt::aes {

// An AES key of a valid length; its bytes are wiped when the last holder lets go.
class Block {
 public:
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  const std::string& key() const { return key_; }

 private:
  friend base::Result<std::shared_ptr<const Block>> NewCipher(std::string key);
  explicit Block(std::string key) : key_(std::move(key)) {}
  std::string key_;
};
using BlockPtr = std::shared_ptr<const Block>;

inline constexpr base::ErrorKind kErrKeySize{base::Code::kInvalidArgument, "invalid key size"};
// "invalid key size N" for any length but 16, 24 and 32.
base::Result<BlockPtr> NewCipher(std::string key);

inline constexpr base::ErrorKind kErrAuthFailed{base::Code::kDataLoss, "cipher: message authentication failed"};
inline constexpr base::ErrorKind kErrNotBlockMultiple{base::Code::kDataLoss,
                                                      "the stored data is not a multiple of the block size"};
inline constexpr base::ErrorKind kErrBadPKCS7{base::Code::kDataLoss, "invalid PKCS7 data (empty or not padded)"};
inline constexpr base::ErrorKind kErrBadPadding{base::Code::kDataLoss, "invalid padding on input"};

using BlockTransformerFunc = std::function<TransformerPtr(BlockPtr)>;
TransformerPtr NewGCMTransformer(BlockPtr block);
TransformerPtr NewCBCTransformer(BlockPtr block);

}  // namespace unicorv::server::storage::value::encrypt::aes
