/*
 * Seals and opens values under fixed test keys, checking sizes, the error kind for each sort of
 * refusal, and the key length rule. Refusals are compared by kind, so short data stays distinct
 * from a failed opening.
 */
#include "server/storage/value/encrypt/secretbox/secretbox.h"

#include <gtest/gtest.h>

#include "server/storage/value/encrypt/ciphers.h"

namespace unicorv::server::storage::value::encrypt::secretbox {
namespace {

const DefaultContext kCtx("/registry/secrets/ns/a");

TEST(SecretboxTest, RoundTripAndLayout) {
  auto key = KeyFromBytes(std::string(32, 'k'));
  ASSERT_TRUE(key.ok());
  TransformerPtr t = NewSecretboxTransformer(*key);
  auto empty = t->TransformToStorage("", kCtx);
  ASSERT_TRUE(empty.ok());
  // An empty value still costs 24 nonce bytes and 16 tag bytes.
  EXPECT_EQ(empty->size(), 40u);
  auto sealed = t->TransformToStorage("top secret", kCtx);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 40u + 10);
  EXPECT_EQ(sealed->find("top secret"), std::string::npos);
  auto opened = t->TransformFromStorage(*sealed, kCtx);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Data, "top secret");
  EXPECT_FALSE(opened->Stale);
  // A fresh nonce for each write makes two sealings of the same text differ.
  EXPECT_NE(*t->TransformToStorage("top secret", kCtx), *sealed);
}

TEST(SecretboxTest, RefusesShortTamperedAndForeignValues) {
  TransformerPtr t = NewSecretboxTransformer(*KeyFromBytes(std::string(32, 'k')));
  // 39 is one byte under the minimum, so this is refused before any decryption is tried.
  EXPECT_TRUE(base::Is(t->TransformFromStorage(std::string(39, 'x'), kCtx).status(), kErrShortData));
  auto sealed = t->TransformToStorage("top secret", kCtx);
  std::string tampered = *sealed;
  // The last byte belongs to the ciphertext; flipping one bit there is enough to break the tag.
  tampered.back() ^= 1;
  EXPECT_TRUE(base::Is(t->TransformFromStorage(tampered, kCtx).status(), kErrOpen));
  TransformerPtr other = NewSecretboxTransformer(*KeyFromBytes(std::string(32, 'o')));
  EXPECT_TRUE(base::Is(other->TransformFromStorage(*sealed, kCtx).status(), kErrOpen));
}

TEST(SecretboxTest, KeyMustBe32Bytes) {
  auto k = KeyFromBytes(std::string(16, 'k'));
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(base::Is(k.status(), kErrKeySize));
  // The message must name the actual length, not just the required one.
  EXPECT_NE(k.status().message().find("16"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::storage::value::encrypt::secretbox
