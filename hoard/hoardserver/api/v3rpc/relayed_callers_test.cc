/*
 * Checks a table that hands out a key for each registered caller and turns that key back into the
 * caller while the registration lives. Register returns an Entry that holds the row, key() is what
 * a later lookup presents, and OwnerOr answers with the given fallback owner when no row matches.
 * Size() shows that rows go away with their entries, also when many threads register at once.
 */
#include "hoard/hoardserver/api/v3rpc/relayed_callers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

const base::ShareOwner kRelay{"unix:relay"};

TEST(RelayedCallersTest, AKeyNamesItsSenderUntilItsCallEnds) {
  RelayedCallers table;
  // Held in an optional so that reset() can end this registration midway while the table and the
  // other entry live on.
  std::optional<RelayedCallers::Entry> alice(table.Register({"alice"}));
  RelayedCallers::Entry own = table.Register({"unicorv-apiserver", true});
  const std::string alice_key = alice->key();
  ASSERT_EQ(alice_key.size(), 32u);
  ASSERT_NE(alice_key, own.key());
  EXPECT_EQ(table.Size(), 2u);

  // Taken as often as the call asks (a stream asks at each wait).
  for (int i = 0; i < 2; ++i) EXPECT_EQ(table.OwnerOr(alice_key, kRelay).name, "alice");
  base::ShareOwner o = table.OwnerOr(own.key(), kRelay);
  EXPECT_EQ(o.name, "unicorv-apiserver");
  EXPECT_TRUE(o.reserved);

  // A key the table does not hold names nobody: the call is the relay's.
  std::string flipped = alice_key;
  // Guarantees a different character while the length stays 32: a leading 'a' becomes 'b',
  // anything else becomes 'a'.
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"empty", std::string()},
      {"forged", std::string(32, '0')},
      {"one character off", flipped},
      {"a prefix", alice_key.substr(0, 31)},
      {"the sender's own name", std::string("alice")},
  };
  for (const Case& c : cases) {
    base::ShareOwner got = table.OwnerOr(c.key, kRelay);
    EXPECT_EQ(got.name, kRelay.name) << c.what;
    EXPECT_FALSE(got.reserved) << c.what;
  }

  // The call's end takes its key away; the other's stays.
  alice.reset();
  EXPECT_EQ(table.OwnerOr(alice_key, kRelay).name, kRelay.name);
  EXPECT_EQ(table.OwnerOr(own.key(), kRelay).name, "unicorv-apiserver");
  EXPECT_EQ(table.Size(), 1u);

  // A moved registration is dropped once, by its last holder.
  RelayedCallers::Entry moved = std::move(own);
  EXPECT_EQ(table.Size(), 1u);
  // Assigning an empty Entry must release the row at once, without waiting for the end of the
  // scope.
  moved = RelayedCallers::Entry();
  EXPECT_EQ(table.Size(), 0u);
}

TEST(RelayedCallersTest, NoNameIsNotRegistered) {
  RelayedCallers table;
  RelayedCallers::Entry e = table.Register({""});
  EXPECT_TRUE(e.key().empty());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(RelayedCallersTest, CallsEndingOnManyThreadsLeaveNothing) {
  RelayedCallers table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; table is shared by
    // reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      const std::string name = "caller-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        RelayedCallers::Entry e = table.Register({name});
        // Each entry dies at the end of its pass, so at most 8 rows exist at once and 1600
        // registrations leave none.
        EXPECT_EQ(table.OwnerOr(e.key(), kRelay).name, name);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc
