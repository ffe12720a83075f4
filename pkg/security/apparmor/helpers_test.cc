/*
 * Runs the format check on accepted and refused names, pinning the quoted error text and that
 * "runtime/default" has to match whole, not as a prefix.
 */
#include "pkg/security/apparmor/helpers.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::security::apparmor {
namespace {

TEST(ValidateProfileFormat, Table) {
  for (const char* ok : {"", "runtime/default", "localhost/", "localhost/my-profile"}) {
    EXPECT_TRUE(ValidateProfileFormat(ok).ok()) << ok;
  }
  EXPECT_EQ(ValidateProfileFormat("unconfined").message(), "invalid AppArmor profile name: \"unconfined\"");
  EXPECT_FALSE(ValidateProfileFormat("runtime/default2").ok());
}

}  // namespace
}  // namespace unicorv::pkg::security::apparmor
