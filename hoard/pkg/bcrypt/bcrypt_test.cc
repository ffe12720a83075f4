/*
 * Checks the bcrypt wrapper through its public functions against the system's crypt library. Tests
 * that hash for themselves mostly use kMinCost, because the work doubles with each step of the
 * cost. The rest feed in fixed hash texts, to pin down what counts as well formed.
 */
#include "hoard/pkg/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::bcrypt {
namespace {

TEST(Bcrypt, HashesCompareOnlyWithTheirPassword) {
  auto h = Hash("correct horse", kMinCost);
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  // Cost 4 is written with two digits, so the prefix is seven characters long and the salt starts
  // at index 7.
  EXPECT_EQ(h->substr(0, 7), "$2b$04$");
  EXPECT_EQ(Cost(*h), kMinCost);
  EXPECT_TRUE(Compare(*h, "correct horse"));
  // A shortened, a lengthened, an empty and a differently capitalised password.
  for (std::string_view wrong : {"correct hors", "correct horse!", "", "Correct horse"}) {
    EXPECT_FALSE(Compare(*h, wrong)) << wrong;
  }
  // A fresh salt each time.
  auto again = Hash("correct horse", kMinCost);
  ASSERT_TRUE(again.ok());
  // The texts differ through their salts, yet both match, since Compare takes the salt from the
  // hash it is given.
  EXPECT_NE(*h, *again);
  EXPECT_TRUE(Compare(*again, "correct horse"));
}

TEST(Bcrypt, DefaultCostIsTen) {
  auto h = Hash("pw");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
}

TEST(Bcrypt, MatchesPublishedVector) {
  // Hashes written elsewhere in the standard form must keep matching.
  EXPECT_TRUE(Compare("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(Compare("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
  // The explicit length 3 keeps the NUL and the 'b'; built from the bare literal, the string would
  // end at "a".
  EXPECT_EQ(Hash(std::string("a\0b", 3), kMinCost).status().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(Hash("pw", kMinCost - 1).status().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(Hash("pw", kMaxCost + 1).status().code(), base::Code::kInvalidArgument);
  // A password cut at its NUL must not match the hash of the part before it.
  auto h = Hash("a", kMinCost);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(Compare(*h, std::string("a\0b", 3)));
}

TEST(Bcrypt, RecognisesOnlyWellFormedHashes) {
  // Used for its form alone; no password is expected to match it. The cases below change one part
  // at a time: variant, cost, length or a character of the salt and hash.
  const std::string good = "$2b$04$abcdefghijklmnopqrstuu5Ez6c4HVh2vFEGvLchzm3OEh8dSyP.S";
  ASSERT_EQ(good.size(), 60u);
  struct Case {
    std::string hash;
    bool ok;
  } cases[] = {
      {good, true},
      {"$2a" + good.substr(3), true},
      {"$2y" + good.substr(3), true},
      {"$2x" + good.substr(3), false},
      {"$1$" + good.substr(3), false},
      {"$2b$03" + good.substr(6), false},
      {"$2b$32" + good.substr(6), false},
      {"$2b$4a" + good.substr(6), false},
      {good.substr(0, 59), false},
      {good + "a", false},
      {good.substr(0, 30) + "!" + good.substr(31), false},
      {"clear text", false},
      {"", false},
      {"$pbkdf2-sha256$100000$00$00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHash(c.hash), c.ok) << c.hash;
    if (!c.ok) EXPECT_FALSE(Compare(c.hash, "pw")) << c.hash;
  }
}

}  // namespace
}  // namespace unicorv::hoard::pkg::bcrypt
