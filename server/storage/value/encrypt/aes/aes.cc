/*
 * Encrypts and decrypts stored values with AES through OpenSSL's EVP interface, in GCM or CBC
 * mode. Writing draws a fresh nonce or IV and puts it in front of the ciphertext; reading cuts it
 * off again and uses it. Each call makes its own cipher context and shares only the immutable key
 * Block, so calls do not affect one another. Blocks come only from NewCipher, which has already
 * checked the key length, and the rest of the code relies on that.
 */
#include "server/storage/value/encrypt/aes/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <utility>

#include "server/storage/value/encrypt/ciphers.h"

namespace unicorv::server::storage::value::encrypt::aes {
namespace {

// Sizes in bytes. A GCM value is laid out as nonce, ciphertext, tag, which makes it 28 bytes
// longer than its plaintext.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kBlockSize = 16;

// Lets the unique_ptr free the context on every early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* GCMCipher(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    // Only 32 is left here, since NewCipher admits no other length.
    default: return EVP_aes_256_gcm();
  }
}

const EVP_CIPHER* CBCCipher(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
  }
}

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

base::Status CipherFailure(const char* what) { return base::Internal(std::string("aes: ") + what + " failed"); }

class GCM final : public Transformer {
 public:
  explicit GCM(BlockPtr block) : block_(std::move(block)) {}

  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context& ctx) const override {
    if (data.size() < kNonceSize) return base::Status(kErrShortData);
    // A value that holds a nonce but no room for the tag, 12 to 27 bytes, counts as failed
    // authentication, not as short data. The upper bound is there because EVP takes lengths as
    // int.
    if (data.size() < kNonceSize + kTagSize || data.size() - kNonceSize - kTagSize > INT_MAX) {
      return base::Status(kErrAuthFailed);
    }
    std::string_view nonce = data.substr(0, kNonceSize);
    std::string_view body = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
    // Copied because the control call that sets the tag takes a non-const pointer.
    std::string tag(data.substr(data.size() - kTagSize));
    std::string_view aad = ctx.AuthenticatedData();

    CipherCtx c(EVP_CIPHER_CTX_new());
    if (!c) return CipherFailure("context");
    const std::string& key = block_->key();
    int n = 0;
    // The cipher is chosen first, then the nonce length, and only then are the key and nonce
    // handed over, since the length has to be settled before the nonce is read.
    if (EVP_DecryptInit_ex(c.get(), GCMCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.get(), nullptr, nullptr, U(key.data()), U(nonce.data())) != 1) {
      return CipherFailure("decrypt init");
    }
    // A null output pointer marks the input as authenticated data. It has to be fed before the
    // body, and with the same bytes as at writing, or the tag will not match.
    if (!aad.empty() && (aad.size() > INT_MAX ||
                         EVP_DecryptUpdate(c.get(), nullptr, &n, U(aad.data()), static_cast<int>(aad.size())) != 1)) {
      return CipherFailure("authenticated data");
    }
    FromStorageResult out;
    out.Data.resize(body.size());
    int len = 0;
    if (!body.empty() &&
        EVP_DecryptUpdate(c.get(), U(out.Data.data()), &len, U(body.data()), static_cast<int>(body.size())) != 1) {
      return base::Status(kErrAuthFailed);
    }
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
      return CipherFailure("set tag");
    }
    int fin = 0;
    // The tag is compared here, so it has to be set before this call. Until it succeeds, out.Data
    // holds unverified plaintext that must not leave this function.
    if (EVP_DecryptFinal_ex(c.get(), U(out.Data.data()) + len, &fin) != 1) return base::Status(kErrAuthFailed);
    out.Data.resize(static_cast<size_t>(len + fin));
    return out;
  }

  base::Result<std::string> TransformToStorage(std::string_view data, const Context& ctx) const override {
    // Leaves room for nonce and tag, so the total size stays within INT_MAX and the cast of the
    // data's length below cannot overflow.
    if (data.size() > INT_MAX - kNonceSize - kTagSize) return base::InvalidArgument("aes: value too large");
    // Sized once for the final layout, and the later steps write into their own parts of it:
    // "secret" takes 12 + 6 + 16 = 34 bytes.
    std::string out(kNonceSize + data.size() + kTagSize, '\0');
    if (base::Status s = ReadRandom(U(out.data()), kNonceSize); !s.ok()) return s;
    std::string_view aad = ctx.AuthenticatedData();

    CipherCtx c(EVP_CIPHER_CTX_new());
    if (!c) return CipherFailure("context");
    const std::string& key = block_->key();
    int n = 0;
    if (EVP_EncryptInit_ex(c.get(), GCMCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.get(), nullptr, nullptr, U(key.data()), U(out.data())) != 1) {
      return CipherFailure("encrypt init");
    }
    if (!aad.empty() && (aad.size() > INT_MAX ||
                         EVP_EncryptUpdate(c.get(), nullptr, &n, U(aad.data()), static_cast<int>(aad.size())) != 1)) {
      return CipherFailure("authenticated data");
    }
    int len = 0;
    if (!data.empty() && EVP_EncryptUpdate(c.get(), U(out.data()) + kNonceSize, &len, U(data.data()),
                                           static_cast<int>(data.size())) != 1) {
      return CipherFailure("encrypt");
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(c.get(), U(out.data()) + kNonceSize + len, &fin) != 1) return CipherFailure("encrypt");
    // The tag exists only once the final call has succeeded; it goes right behind the ciphertext,
    // which in GCM is as long as the plaintext.
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + data.size()) != 1) {
      return CipherFailure("get tag");
    }
    return out;
  }

 private:
  const BlockPtr block_;
};

// Raw CBC over whole blocks; the padding is ours so that each failure keeps
// its own message.
base::Status CBCCrypt(bool encrypt, const std::string& key, const unsigned char* iv, unsigned char* buf,
                      size_t len) {
  if (len > INT_MAX) return base::InvalidArgument("aes: value too large");
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return CipherFailure("context");
  // With the library's padding switched off, the output is exactly as long as the input and may
  // overwrite it in place. The final call then fails on a partial block, so callers must pass a
  // multiple of 16 bytes.
  if (EVP_CipherInit_ex(c.get(), CBCCipher(key.size()), nullptr, U(key.data()), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
    return CipherFailure("cbc init");
  }
  int out_len = 0;
  if (len > 0 && EVP_CipherUpdate(c.get(), buf, &out_len, buf, static_cast<int>(len)) != 1) {
    return CipherFailure("cbc");
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(c.get(), buf + out_len, &fin) != 1) return CipherFailure("cbc");
  return base::OkStatus();
}

class CBC final : public Transformer {
 public:
  explicit CBC(BlockPtr block) : block_(std::move(block)) {}

  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    // The checks run from the outside in: 15 bytes are too short for an IV, 33 leave a body of 17
    // that is no multiple of 16, and 16 leave no body at all. The last is refused because even an
    // empty plaintext is written with one block of padding.
    if (data.size() < kBlockSize) return base::Status(kErrShortData);
    std::string_view iv = data.substr(0, kBlockSize);
    std::string_view body = data.substr(kBlockSize);
    if (body.size() % kBlockSize != 0) return base::Status(kErrNotBlockMultiple);
    if (body.empty()) return base::Status(kErrBadPKCS7);
    FromStorageResult out;
    out.Data.assign(body);
    if (base::Status s = CBCCrypt(false, block_->key(), U(iv.data()), U(out.Data.data()), out.Data.size()); !s.ok()) {
      return s;
    }
    // Read as unsigned, so that a byte of 0x80 or more does not turn into a huge size. The range
    // check that follows keeps the loop's starting index from wrapping below zero.
    size_t n = static_cast<unsigned char>(out.Data.back());
    if (n == 0 || n > out.Data.size()) return base::Status(kErrBadPKCS7);
    for (size_t i = out.Data.size() - n; i < out.Data.size(); ++i) {
      if (static_cast<unsigned char>(out.Data[i]) != n) return base::Status(kErrBadPadding);
    }
    out.Data.erase(out.Data.end() - static_cast<std::ptrdiff_t>(n), out.Data.end());
    return out;
  }

  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    // Between 1 and 16, never 0: 6 bytes of data get ten bytes of value 10, and 16 bytes get a
    // whole extra block of value 16. The reader can therefore take the last byte as the padding
    // length without exception.
    size_t p = kBlockSize - data.size() % kBlockSize;
    // The whole buffer starts out filled with the padding byte. The IV and the data then overwrite
    // the front, and what remains at the end is the padding.
    std::string out(kBlockSize + data.size() + p, static_cast<char>(p));
    if (!ReadRandom(U(out.data()), kBlockSize).ok()) return base::Status(kErrShortRandom);
    out.replace(kBlockSize, data.size(), data);
    if (base::Status s = CBCCrypt(true, block_->key(), U(out.data()), U(out.data()) + kBlockSize,
                                  out.size() - kBlockSize);
        !s.ok()) {
      return s;
    }
    return out;
  }

 private:
  const BlockPtr block_;
};

}  // namespace

Block::~Block() { Wipe(key_); }

base::Result<BlockPtr> NewCipher(std::string key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    const size_t size = key.size();
    // No Block will own a refused key, so this copy is wiped here; the size was saved beforehand
    // for the message.
    Wipe(key);
    return base::Status(kErrKeySize, "invalid key size " + std::to_string(size));
  }
  // A plain new, because std::make_shared cannot reach the private constructor that this friend
  // function can.
  return BlockPtr(new Block(std::move(key)));
}

TransformerPtr NewGCMTransformer(BlockPtr block) { return std::make_shared<GCM>(std::move(block)); }
TransformerPtr NewCBCTransformer(BlockPtr block) { return std::make_shared<CBC>(std::move(block)); }

}  // namespace unicorv::server::storage::value::encrypt::aes
