/*
 * Seals values with libsodium's secretbox on the way to the store and opens them on the way back,
 * under one key held for the transformer's life. Writing and reading must agree on the layout,
 * because the nonce needed for opening is taken from the front of the stored bytes.
 */
#include "server/storage/value/encrypt/secretbox/secretbox.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "server/storage/value/encrypt/ciphers.h"

namespace unicorv::server::storage::value::encrypt::secretbox {
namespace {

// The libsodium calls below take bare pointers for key and nonce, so a size mismatch would read or
// write out of bounds; it stops the build instead.
static_assert(kKeySize == crypto_secretbox_KEYBYTES);
static_assert(kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kOverhead == crypto_secretbox_MACBYTES);

unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

void InitSodium() {
  // The static runs sodium_init once, even with several threads; it returns 1 when the library was
  // already initialised, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) base::LogFatal("secretbox: libsodium failed to initialise");
}

class Secretbox final : public Transformer {
 public:
  explicit Secretbox(const Key& key) : key_(key) { InitSodium(); }
  // Wipes this object's copy of the key only; the caller's copy is the caller's to clear.
  ~Secretbox() override { sodium_memzero(key_.data(), key_.size()); }

  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    // Below 24 + 16 = 40 bytes the subtraction for the output size would wrap around. Exactly 40
    // bytes is a sealed empty value.
    if (data.size() < kNonceSize + kOverhead) return base::Status(kErrShortData);
    std::string_view box = data.substr(kNonceSize);
    FromStorageResult out;
    out.Data.resize(box.size() - kOverhead);
    // Fails when the tag does not fit the key, nonce and ciphertext, so a wrong key and altered
    // bytes give the same error.
    if (crypto_secretbox_open_easy(U(out.Data.data()), U(box.data()), box.size(), U(data.data()), key_.data()) != 0) {
      return base::Status(kErrOpen);
    }
    return out;
  }

  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    std::string out(kNonceSize + kOverhead + data.size(), '\0');
    // The nonce must be in place before sealing, which reads it from the front of out.
    if (base::Status s = ReadRandom(U(out.data()), kNonceSize); !s.ok()) return s;
    crypto_secretbox_easy(U(out.data()) + kNonceSize, U(data.data()), data.size(), U(out.data()), key_.data());
    return out;
  }

 private:
  Key key_;
};

}  // namespace

base::Result<Key> KeyFromBytes(std::string_view bytes) {
  if (bytes.size() != kKeySize) {
    return base::Status(kErrKeySize, "secretbox key must be 32 bytes, got " + std::to_string(bytes.size()));
  }
  Key k;
  std::memcpy(k.data(), bytes.data(), kKeySize);
  return k;
}

TransformerPtr NewSecretboxTransformer(const Key& key) { return std::make_shared<Secretbox>(key); }

}  // namespace unicorv::server::storage::value::encrypt::secretbox
