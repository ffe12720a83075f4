/*
 * Checks that a printed key keeps its slash even when the namespace is empty.
 */
#include "machinery/types/types.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::types {
namespace {

TEST(NamespacedName, String) {
  EXPECT_EQ((NamespacedName{"default", "web"}).String(), "default/web");
  EXPECT_EQ((NamespacedName{"", "web"}).String(), "/web");
}

}  // namespace
}  // namespace unicorv::machinery::types
