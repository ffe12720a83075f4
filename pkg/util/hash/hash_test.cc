/*
 * Checks that equal objects hash alike and that small differences change the hash, using two
 * record types made for the purpose. Sum is the common path: it hashes an Outer through
 * DeepHashObject into a hasher that has already been written to. The checksums are then checked on
 * their own against fixed values.
 */
#include "pkg/util/hash/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::pkg::util::hash {

struct Inner {
  std::string Name;
  // Outer compares a vector of Inner, so its own defaulted comparison needs this one.
  bool operator==(const Inner&) const = default;
};
UNICORV_DECLARE_RECORD(Inner);
UNICORV_RECORD(Inner, UNICORV_FIELD(Name, "name"));

struct Outer {
  std::string A;
  std::string B;
  std::optional<std::string> C;
  std::map<std::string, int32_t> M;
  std::vector<Inner> L;
  bool operator==(const Outer&) const = default;
};
UNICORV_DECLARE_RECORD(Outer);
UNICORV_RECORD(Outer, UNICORV_FIELD(A, "a,omitempty"), UNICORV_FIELD(B, "b,omitempty"),
               UNICORV_FIELD(C, "c,omitempty"), UNICORV_FIELD(M, "m,omitempty"), UNICORV_FIELD(L, "l,omitempty"));

namespace {

uint32_t Sum(const Outer& o) {
  Fnv32a h;
  // Without the reset, these bytes would become part of every sum.
  h.Write("left over");  // DeepHashObject resets first
  DeepHashObject(h, o);
  return h.Sum32();
}

TEST(DeepHashTest, SameObjectSameHashAnyDifferenceOtherHash) {
  Outer base{"x", "", std::nullopt, {{"k", 1}, {"j", 2}}, {{"n"}}};
  Outer copy = base;
  EXPECT_EQ(Sum(base), Sum(copy));
  // Each variant differs from `base` in one respect, apart from the first, which moves "x" from A
  // to B. The fourth keeps the same keys and numbers but swaps their pairing.
  std::vector<Outer> variants = {
      {"", "x", std::nullopt, base.M, base.L},           // same text, other field
      {"x", "", std::string(""), base.M, base.L},         // empty vs absent
      {"x", "", std::nullopt, {{"k", 1}}, base.L},        // fewer entries
      {"x", "", std::nullopt, {{"k", 2}, {"j", 1}}, base.L},
      {"x", "", std::nullopt, base.M, {}},
      {"x", "", std::nullopt, base.M, {{"n"}, {""}}},
  };
  for (size_t i = 0; i < variants.size(); ++i) EXPECT_NE(Sum(variants[i]), Sum(base)) << i;

  Fnv32a empty;
  // With nothing written, the sum is the start value.
  EXPECT_EQ(empty.Sum32(), 2166136261u);
  Adler32 a;
  a.Write("Wikipedia");
  // The low half, 0x0398 (920), is 1 plus the nine byte values; the high half adds up the running
  // low sums.
  EXPECT_EQ(a.Sum32(), 0x11E60398u);
}

}  // namespace
}  // namespace unicorv::pkg::util::hash
