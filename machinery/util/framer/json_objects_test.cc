/*
 * Feeds one stream in pieces, with an object cut after a key, then checks a bad byte between
 * objects and the size limit.
 */
#include "machinery/util/framer/json_objects.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::util::framer {
namespace {

TEST(JsonObjectSplitter, SplitsObjectsAcrossPiecesWithBracesInStrings) {
  JsonObjectSplitter s;
  auto a = s.Feed("{\"status\":\"a}\\\"{\"}\n{\"id\":");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0], "{\"status\":\"a}\\\"{\"}");
  auto b = s.Feed("\"x\",\"progressDetail\":{\"current\":1}}");
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_FALSE(s.Feed("nope").ok());
  JsonObjectSplitter small(16);
  // The object has 29 bytes, so Feed stops at its 17th.
  EXPECT_FALSE(small.Feed("{\"status\":\"0123456789abcdef\"}").ok());
}

}  // namespace
}  // namespace unicorv::machinery::util::framer
