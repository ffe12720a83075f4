/*
 * Checks which side may take a left copy, what a mismatched take does to it, and how entries
 * disappear without being taken. Each test drives Leave and Take directly on one thread, with
 * revisions as the entries' identity.
 */
#include "server/storage/hoard3/decoded_handoff.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"

namespace unicorv::server::storage::hoard3 {
namespace {

namespace api = ::unicorv::pkg::api;
using Side = DecodedHandoff::Side;

runtime::ObjectPtr Named(std::string name) {
  api::ConfigMap cm;
  cm.ObjectMeta.Name = std::move(name);
  return runtime::MakeObject(std::move(cm));
}

TEST(DecodedHandoffTest, OnlyTheOtherSideTakesAndOnlyForTheSameChange) {
  const struct {
    const char* name;
    Side taker;
    std::string key;
    std::string data;
    bool taken;
    bool left_after;  // the giver's copy still there for the other side
  } cases[] = {
      {"the other side, same key and bytes", Side::kWatch, "/k", "bytes", true, false},
      {"the giver itself", Side::kAnswer, "/k", "bytes", false, true},
      {"other bytes at the revision", Side::kWatch, "/k", "other", false, false},
      {"another key at the revision", Side::kWatch, "/j", "bytes", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh handoff for each case, because a take by the other side removes the entry even when
    // key or bytes differ.
    DecodedHandoff h;
    h.Leave(Side::kAnswer, "/k", 7, "bytes", Named("a"));
    runtime::ObjectPtr got = h.Take(tc.taker, tc.key, 7, tc.data);
    ASSERT_EQ(got != nullptr, tc.taken);
    if (got) EXPECT_EQ(got->As<api::ConfigMap>()->ObjectMeta.Name, "a");
    // Asks again as the rightful taker: the copy survives only the giver's own refused take.
    EXPECT_EQ(h.Take(Side::kWatch, "/k", 7, "bytes") != nullptr, tc.left_after);
  }
}

TEST(DecodedHandoffTest, BothSidesDecodedOrNoneTookBoundsWhatIsKept) {
  DecodedHandoff h;
  // Both decoded at once: neither copy is kept for anyone.
  h.Leave(Side::kWatch, "/k", 1, "bytes", Named("w"));
  h.Leave(Side::kAnswer, "/k", 1, "bytes", Named("a"));
  // Both sides ask, since a leftover copy would be refused to its own giver and so go unnoticed.
  EXPECT_EQ(h.Take(Side::kAnswer, "/k", 1, "bytes"), nullptr);
  EXPECT_EQ(h.Take(Side::kWatch, "/k", 1, "bytes"), nullptr);
  // Copies nobody takes go oldest first past the bound.
  for (int64_t rev = 10; rev < 10 + static_cast<int64_t>(DecodedHandoff::kMaxEntries) + 1; ++rev) {
    h.Leave(Side::kAnswer, "/k", rev, "bytes", Named("x"));
  }
  // The loop leaves 257 copies, revisions 10 to 266; the last one exceeds the bound of 256 and
  // pushes out revision 10 alone, so 11 and 266 remain.
  EXPECT_EQ(h.Take(Side::kWatch, "/k", 10, "bytes"), nullptr);
  EXPECT_NE(h.Take(Side::kWatch, "/k", 11, "bytes"), nullptr);
  EXPECT_NE(h.Take(Side::kWatch, "/k", 10 + static_cast<int64_t>(DecodedHandoff::kMaxEntries), "bytes"), nullptr);
}

}  // namespace
}  // namespace unicorv::server::storage::hoard3
