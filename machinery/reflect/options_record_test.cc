/*
 * Checks at compile time how left-out names are counted, and at run time that listed members can
 * be set by path while a left-out one is refused yet still copied.
 */
#include "machinery/reflect/options_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machinery/reflect/setter.h"

namespace unicorv::machinery::reflect {

// Three members, matched by two fields plus one left-out name; adding a member without listing it
// in the record below fails the static_assert on the member count.
struct ProbeOptions {
  std::string Address = "0.0.0.0";
  std::function<int()> Hook;
  int Port = 1;
};
UNICORV_DECLARE_RECORD(ProbeOptions);
UNICORV_OPTIONS_RECORD(ProbeOptions, (Hook), UNICORV_FIELD(Address, "address"), UNICORV_FIELD(Port, "port"))

namespace {

static_assert(internal::CountListedNames("()") == 0);
static_assert(internal::CountListedNames("(Hook)") == 1);
static_assert(internal::CountListedNames("(Codec, Copier, Transformer)") == 3);

TEST(OptionsRecordTest, ListedMembersAreSetByPathAndLeftOutOnesSurviveCopies) {
  ProbeOptions o;
  o.Hook = [] { return 7; };
  ASSERT_TRUE(SetByPath(&o, "Port", "8443").ok());
  ASSERT_TRUE(SetByPath(&o, "Address", "127.0.0.1").ok());
  EXPECT_EQ(o.Port, 8443);
  EXPECT_EQ(o.Address, "127.0.0.1");
  EXPECT_FALSE(SetByPath(&o, "Hook", "x").ok());

  ProbeOptions copy;
  TypeOf<ProbeOptions>()->copy(&o, &copy);
  ASSERT_TRUE(copy.Hook);
  EXPECT_EQ(copy.Hook(), 7);
  EXPECT_EQ(copy.Port, 8443);
}

}  // namespace
}  // namespace unicorv::machinery::reflect
