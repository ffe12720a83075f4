/*
 * Exercises both AES modes through the public factory functions: round trips, the size of the
 * stored form, and the error kind for each sort of damaged input. Make supplies transformers with
 * a fixed key, and kCtx the location, which GCM authenticates and CBC ignores.
 */
#include "server/storage/value/encrypt/aes/aes.h"

#include <gtest/gtest.h>

#include "server/storage/value/encrypt/ciphers.h"

namespace unicorv::server::storage::value::encrypt::aes {
namespace {

const DefaultContext kCtx("/registry/secrets/ns/a");

TransformerPtr Make(bool gcm, size_t key_len = 32) {
  auto block = NewCipher(std::string(key_len, 'k'));
  EXPECT_TRUE(block.ok());
  return gcm ? NewGCMTransformer(*block) : NewCBCTransformer(*block);
}

TEST(AESTest, RoundTripsEveryKeyLengthAndSize) {
  for (bool gcm : {true, false}) {
    for (size_t key_len : {16, 24, 32}) {
      TransformerPtr t = Make(gcm, key_len);
      // The sizes sit on either side of the 16-byte block, where the CBC padding changes from one
      // byte to a full block.
      for (size_t n : {0, 1, 15, 16, 17, 1000}) {
        std::string plain(n, 'x');
        auto sealed = t->TransformToStorage(plain, kCtx);
        ASSERT_TRUE(sealed.ok());
        // Eight plaintext bytes in a row would show that the value was stored unencrypted.
        if (n >= 16) {
          EXPECT_EQ(sealed->find(std::string(8, 'x')), std::string::npos);
        }
        auto opened = t->TransformFromStorage(*sealed, kCtx);
        ASSERT_TRUE(opened.ok()) << opened.status().ToString();
        EXPECT_EQ(opened->Data, plain);
        EXPECT_FALSE(opened->Stale);
      }
    }
  }
}

TEST(AESTest, RefusesKeysOfOtherLengths) {
  auto b = NewCipher(std::string(20, 'k'));
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(base::Is(b.status(), kErrKeySize));
  EXPECT_EQ(b.status().message(), "invalid key size 20");
}

TEST(AESTest, GCMLayoutAndFreshNonces) {
  TransformerPtr t = Make(true);
  auto a = t->TransformToStorage("secret", kCtx);
  auto b = t->TransformToStorage("secret", kCtx);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 12 + 6 + 16u);
  // Equal plaintexts under one key must differ when stored, because each write draws its own
  // nonce.
  EXPECT_NE(*a, *b);
}

TEST(AESTest, GCMBindsTheLocation) {
  TransformerPtr t = Make(true);
  auto sealed = t->TransformToStorage("secret", kCtx);
  ASSERT_TRUE(sealed.ok());
  auto moved = t->TransformFromStorage(*sealed, DefaultContext("/registry/secrets/ns/b"));
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(base::Is(moved.status(), kErrAuthFailed));

  std::string tampered = *sealed;
  // Bytes 0 to 11 are the nonce, so index 14 is the third byte of the ciphertext.
  tampered[14] ^= 1;
  EXPECT_TRUE(base::Is(t->TransformFromStorage(tampered, kCtx).status(), kErrAuthFailed));
  // 11 bytes are one short of a nonce. The 20 in the next check hold a nonce but not the 28 bytes
  // that nonce and tag need together, hence the other error kind.
  EXPECT_TRUE(base::Is(t->TransformFromStorage(std::string(11, 'n'), kCtx).status(), kErrShortData));
  EXPECT_TRUE(base::Is(t->TransformFromStorage(std::string(20, 'n'), kCtx).status(), kErrAuthFailed));
}

TEST(AESTest, CBCPaddingLayout) {
  TransformerPtr t = Make(false);
  auto empty = t->TransformToStorage("", kCtx);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 32u);  // IV and one block of padding
  auto full = t->TransformToStorage(std::string(16, 'x'), kCtx);
  ASSERT_TRUE(full.ok());
  // IV, one block of data and one full block of padding, since data that already fills its block
  // still gets one.
  EXPECT_EQ(full->size(), 48u);
}

TEST(AESTest, CBCRefusesMalformedValues) {
  TransformerPtr t = Make(false);
  struct Case {
    std::string data;
    const base::ErrorKind* kind;
  };
  const std::vector<Case> cases = {
      {std::string(15, 'i'), &kErrShortData},
      {std::string(16, 'i'), &kErrBadPKCS7},
      {std::string(16 + 17, 'i'), &kErrNotBlockMultiple},
  };
  for (const Case& c : cases) {
    auto r = t->TransformFromStorage(c.data, kCtx);
    ASSERT_FALSE(r.ok()) << c.data.size();
    EXPECT_TRUE(base::Is(r.status(), *c.kind)) << c.data.size() << ": " << r.status().ToString();
  }
  // Another key decrypts to garbage: the padding check catches nearly all of it.
  auto sealed = t->TransformToStorage("some secret text", kCtx);
  ASSERT_TRUE(sealed.ok());
  int refused = 0;
  // The keys run from 'a' to 't' and include 'k', the one Make uses, which opens the value; so at
  // most 19 can be refused. The bound of 15 leaves room for garbage that happens to end in valid
  // padding, such as a last byte of 1, and the outcome varies with the random IV.
  for (char k = 'a'; k < 'a' + 20; ++k) {
    auto other = NewCBCTransformer(*NewCipher(std::string(32, k)));
    if (!other->TransformFromStorage(*sealed, kCtx).ok()) ++refused;
  }
  EXPECT_GE(refused, 15);
}

}  // namespace
}  // namespace unicorv::server::storage::value::encrypt::aes
