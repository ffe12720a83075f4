/*
 * Runs Expand over a table of inputs with one shared mapping, covering escapes, unknown names,
 * unterminated references and text that only looks like a reference.
 */
#include "pkg/util/expansion/expand.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::expansion {
namespace {

TEST(ExpandTest, References) {
  std::map<std::string, std::string> vars{{"A", "1"}, {"LOOP", "$(A)"}};
  // The null map comes first, so a lookup must step over it to find anything.
  auto mapping = MappingFuncFor({nullptr, &vars});
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$(A)b", "1b"},     {"$$(A)", "$(A)"}, {"$(B)", "$(B)"},       {"$(A", "$(A"},   {"a$", "a$"},
      {"$x", "$x"},        {"$$", "$"},       {"$(LOOP)", "$(A)"},    {"$()", "$()"},   {"$\xc3\xa9", "$\xc3\xa9"},
      {"x$(A)$(A)y", "x11y"}, {"", ""},       {"$(A$(A))", "$(A$(A))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in, mapping), c.want) << c.in;
}

}  // namespace
}  // namespace unicorv::pkg::util::expansion
