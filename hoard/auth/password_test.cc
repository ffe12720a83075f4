/*
 * Checks that hashes have the expected text form, match only their own password, and that other
 * text is refused.
 */
#include "hoard/auth/password.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::auth {
namespace {

TEST(PasswordTest, StoredFormIsBcryptAtCostTen) {
  auto h = HashPassword("s3cret");
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  // Seven characters: the scheme 2b, then the two-digit cost 10.
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(IsPasswordHash(*h));
  EXPECT_EQ(h->find("s3cret"), std::string::npos);
  EXPECT_TRUE(ComparePassword(*h, "s3cret"));
  EXPECT_FALSE(ComparePassword(*h, "s3creT"));
}

TEST(PasswordTest, OnlyBcryptTextCountsAsHashed) {
  // The lowest cost keeps the test quick; Compare takes no cost, since the hash text states it.
  auto cheap = HashPassword("pw", pkg::bcrypt::kMinCost);
  ASSERT_TRUE(cheap.ok());
  EXPECT_TRUE(IsPasswordHash(*cheap));
  EXPECT_TRUE(ComparePassword(*cheap, "pw"));
  const std::string pbkdf2 =
      "$pbkdf2-sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  for (std::string bad :
       {std::string("pw"), std::string(""), cheap->substr(0, cheap->size() - 1), pbkdf2}) {
    EXPECT_FALSE(IsPasswordHash(bad)) << bad;
    EXPECT_FALSE(ComparePassword(bad, "pw")) << bad;
  }
}

}  // namespace
}  // namespace unicorv::hoard::auth
