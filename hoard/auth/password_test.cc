#include "hoard/auth/password.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::auth {
namespace {

TEST(PasswordTest, HashVerifiesOnlyItsPassword) {
  auto h = HashPassword("s3cret", 1000);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(IsPasswordHash(*h));
  EXPECT_EQ(h->find("s3cret"), std::string::npos);
  EXPECT_TRUE(ComparePassword(*h, "s3cret"));
  EXPECT_FALSE(ComparePassword(*h, "s3creT"));
  EXPECT_FALSE(ComparePassword(*h, ""));
  // Salted: the same password hashes differently each time.
  EXPECT_NE(*h, *HashPassword("s3cret", 1000));
}

TEST(PasswordTest, MalformedHashMatchesNothing) {
  auto good = *HashPassword("pw", 10);
  for (std::string bad : {std::string("pw"), std::string(""), std::string("$pbkdf2-sha256$0$00$00"),
                          good.substr(0, good.size() - 2), good + "0",
                          "$pbkdf2-sha256$99999999999$aa$" + std::string(64, 'a')}) {
    EXPECT_FALSE(IsPasswordHash(bad)) << bad;
    EXPECT_FALSE(ComparePassword(bad, "pw")) << bad;
  }
}

// Known answer for PBKDF2-HMAC-SHA256 ("password", salt "salt", 1 round).
TEST(PasswordTest, KnownAnswer) {
  std::string h = "$pbkdf2-sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  EXPECT_TRUE(ComparePassword(h, "password"));
}

}  // namespace
}  // namespace unicorv::hoard::auth
