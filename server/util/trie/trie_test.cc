/*
 * Checks that the shortest stored prefix wins, and how empty words, empty texts and an empty trie
 * behave.
 */
#include "server/util/trie/trie.h"

#include <gtest/gtest.h>

namespace unicorv::server::util::trie {
namespace {

TEST(Trie, ShortestStoredPrefixWins) {
  Trie t({"/api", "/apis", "delete", "deletecollection"});
  // "/apis" begins this text too, but the walk stops at "/api", one byte earlier.
  EXPECT_EQ(t.GetPrefix("/apis/apps"), "/api");
  EXPECT_EQ(t.GetPrefix("deletecollectionNamespacedPod"), "delete");
  EXPECT_FALSE(t.HasPrefix("/ap"));
  EXPECT_FALSE(t.HasPrefix("list"));
  EXPECT_FALSE(t.HasPrefix(""));
}

TEST(Trie, EmptyWordPrefixesEverythingAndEmptyTrieNothing) {
  Trie empty_word({""});
  // The result holds an empty string, which differs from the nullopt of no match.
  EXPECT_EQ(empty_word.GetPrefix("anything"), "");
  EXPECT_EQ(empty_word.GetPrefix(""), "");
  Trie none;
  EXPECT_FALSE(none.HasPrefix(""));
  EXPECT_FALSE(none.HasPrefix("x"));
}

}  // namespace
}  // namespace unicorv::server::util::trie
