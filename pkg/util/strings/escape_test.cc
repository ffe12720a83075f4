/*
 * Checks both directions of the name mapping, and that every "~" is turned back, not just the
 * first.
 */
#include "pkg/util/strings/escape.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::strings {
namespace {

TEST(EscapeTest, RoundTrip) {
  EXPECT_EQ(EscapeQualifiedNameForDisk("corvane.internal/empty-dir"), "corvane.internal~empty-dir");
  EXPECT_EQ(UnescapePluginName("corvane.internal~empty-dir"), "corvane.internal/empty-dir");
  EXPECT_EQ(UnescapeQualifiedNameForDisk("a~b~c"), "a/b/c");
}

}  // namespace
}  // namespace unicorv::pkg::util::strings
