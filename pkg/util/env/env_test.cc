/*
 * Takes one variable of the test process through unset, empty, valid and malformed values, and
 * removes it at the end.
 */
#include "pkg/util/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace unicorv::pkg::util::env {
namespace {

TEST(EnvTest, Fallbacks) {
  ::unsetenv("UNICORV_ENV_TEST");
  EXPECT_EQ(GetEnvAsStringOrFallback("UNICORV_ENV_TEST", "fb"), "fb");
  EXPECT_EQ(*GetEnvAsIntOrFallback("UNICORV_ENV_TEST", 7), 7);
  ::setenv("UNICORV_ENV_TEST", "", 1);
  EXPECT_EQ(GetEnvAsStringOrFallback("UNICORV_ENV_TEST", "fb"), "fb");
  ::setenv("UNICORV_ENV_TEST", "-5", 1);
  EXPECT_EQ(GetEnvAsStringOrFallback("UNICORV_ENV_TEST", "fb"), "-5");
  EXPECT_EQ(*GetEnvAsIntOrFallback("UNICORV_ENV_TEST", 7), -5);
  // The whole text must be a number: strtoll in base 10 would accept the 12 of 12x and skip the
  // blank before 1.
  for (const char* bad : {"12x", "+-1", " 1", "0x10"}) {
    ::setenv("UNICORV_ENV_TEST", bad, 1);
    EXPECT_FALSE(GetEnvAsIntOrFallback("UNICORV_ENV_TEST", 7).ok()) << bad;
  }
  ::unsetenv("UNICORV_ENV_TEST");
}

}  // namespace
}  // namespace unicorv::pkg::util::env
