/*
 * Checks the stored value, the status and the printed text together for accepted and refused
 * words, then the value of a bare flag.
 */
#include "pkg/version/verflag/verflag.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::version::verflag {
namespace {

TEST(VersionFlagTest, Values) {
  struct Case {
    const char* text;
    VersionValue want;
    bool ok;
    const char* shown;
  } cases[] = {
      {"true", VersionValue::kTrue, true, "true"},  {"raw", VersionValue::kRaw, true, "raw"},
      {"F", VersionValue::kFalse, true, "false"},   {"maybe", VersionValue::kFalse, false, "false"},
  };
  for (const Case& c : cases) {
    // Starting from true shows that "F" and "maybe" really overwrite the old value with false.
    VersionFlag f(VersionValue::kTrue);
    base::Status s = f.Set(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    EXPECT_EQ(f.Get(), c.want) << c.text;
    EXPECT_EQ(f.String(), c.shown) << c.text;
  }
  VersionFlag bare;
  ASSERT_TRUE(bare.Set(VersionFlag::NoOptDefault()).ok());
  EXPECT_EQ(bare.Get(), VersionValue::kTrue);
  EXPECT_EQ(VersionFlag().Set("maybe").message(), "parsing \"maybe\": invalid syntax");
}

}  // namespace
}  // namespace unicorv::pkg::version::verflag
