/*
 * Checks mark formatting, the limits of the mark bits and the hairpin fallbacks, using exact
 * strings.
 */
#include "pkg/corvlet/netutil/netutil.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::netutil {
namespace {

TEST(CorvletNetUtil, MarksAndHairpin) {
  EXPECT_EQ(GetIPTablesMark(14), "0x00004000/0x00004000");
  EXPECT_EQ(GetIPTablesMark(15), "0x00008000/0x00008000");
  // The highest bit fills the leading hex digit and must not come out as a negative number.
  EXPECT_EQ(GetIPTablesMark(31), "0x80000000/0x80000000");
  EXPECT_TRUE(ValidateMarkBits(14, 15).ok());
  EXPECT_EQ(ValidateMarkBits(14, 14).message(), "iptables-masquerade-bit 14 and iptables-drop-bit 14 must be different");
  // 32 is the first value past the upper limit, as -1 below is the first past the lower one.
  EXPECT_EQ(ValidateMarkBits(32, 1).message(), "invalid iptables-masquerade-bit 32 not in [0, 31]");
  EXPECT_EQ(ValidateMarkBits(1, -1).message(), "invalid iptables-drop-bit -1 not in [0, 31]");
  struct Case {
    std::string mode, runtime, plugin, want;
  } cases[] = {
      {"promiscuous-bridge", "docker", "corvnet", "promiscuous-bridge"},
      {"promiscuous-bridge", "docker", "cni", "hairpin-veth"},
      {"promiscuous-bridge", "rkt", "corvnet", "none"},
      {"hairpin-veth", "docker", "cni", "hairpin-veth"},
      {"none", "rkt", "", "none"},
  };
  // The result is dereferenced directly, so this table can hold only modes that are accepted; the
  // errors follow separately.
  for (const auto& c : cases) EXPECT_EQ(*EffectiveHairpinMode(c.mode, c.runtime, c.plugin), c.want) << c.mode;
  EXPECT_EQ(EffectiveHairpinMode("", "docker", "").status().message(), "unknown value: \"\"");
  // An underscore in place of the hyphen makes the mode unknown, since names are compared exactly.
  EXPECT_FALSE(EffectiveHairpinMode("hairpin_veth", "docker", "").ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::netutil
