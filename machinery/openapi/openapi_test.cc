/*
 * Pins sample rows of the type table, its misses, and the escaping of JSON pointer tokens.
 */
#include "machinery/openapi/openapi.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::openapi {
namespace {

// "Pod", the empty name and "INT64" are misses: lookup neither folds case nor guesses a type.
TEST(TypeFormatTest, MapsDeclaredTypes) {
  struct Case {
    std::string_view name;
    TypeFormat want;
  };
  for (const Case& c : {
           Case{"int64", {"integer", "int64"}},
           Case{"uint", {"integer", "int32"}},
           Case{"uint32", {"integer", "int64"}},
           Case{"int8", {"integer", "byte"}},
           Case{"float32", {"number", "float"}},
           Case{"string", {"string", ""}},
           Case{"boolean", {"boolean", ""}},
           Case{"time.Time", {"string", "date-time"}},
           Case{"[]byte", {"string", "byte"}},
           Case{"interface{}", {"object", ""}},
           Case{"Pod", {"", ""}},
           Case{"", {"", ""}},
           Case{"INT64", {"", ""}},
       }) {
    EXPECT_EQ(GetOpenAPITypeFormat(c.name), c.want) << c.name;
  }
}

TEST(EscapeJsonPointerTest, EscapesTildeBeforeSlash) {
  EXPECT_EQ(EscapeJsonPointer("a/b~c"), "a~1b~0c");
  // Input that already looks escaped is escaped again, so decoding "~01" gives back "~1" and not
  // "/".
  EXPECT_EQ(EscapeJsonPointer("~1"), "~01");
  EXPECT_EQ(EscapeJsonPointer("io.unicorv.Pod"), "io.unicorv.Pod");
  EXPECT_EQ(EscapeJsonPointer(""), "");
}

}  // namespace
}  // namespace unicorv::machinery::openapi
