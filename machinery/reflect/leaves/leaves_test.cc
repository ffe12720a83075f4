/*
 * Sends one record holding a quantity map, an int-or-string, an unset optional and a selector
 * through JSON and protobuf and back, then checks that malformed quantity and port values are
 * refused.
 */
#include "machinery/reflect/leaves/leaves.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"

namespace unicorv::machinery::reflect {
namespace {

using api::resource::ParseQuantity;
using api::resource::Quantity;
using util::intstr::IntOrString;

struct Limits {
  std::map<std::string, Quantity> Amounts;
  IntOrString Port;
  std::optional<Quantity> Max;
  labels::Selector Selector;
  bool operator==(const Limits&) const = default;
};
UNICORV_DECLARE_RECORD(Limits);
UNICORV_RECORD(Limits, UNICORV_FIELD(Amounts, "amounts"), UNICORV_FIELD(Port, "port"),
               UNICORV_FIELD(Max, "max,omitempty"), UNICORV_FIELD(Selector, "selector"))

TEST(Leaves, JsonAndProtoRoundTrip) {
  Limits l;
  l.Amounts["cpu"] = *ParseQuantity("100m");
  l.Amounts["memory"] = *ParseQuantity("1Gi");
  l.Port = IntOrString::FromString("http");
  // Given out of order on purpose: the expected JSON has "a=1,b=2", so the selector's text form is
  // sorted.
  l.Selector = *labels::Parse("b=2,a=1");
  const std::string want = R"({"amounts":{"cpu":"100m","memory":"1Gi"},"port":"http","selector":"a=1,b=2"})";
  EXPECT_EQ(*ToJson(l), want);
  Limits back;
  ASSERT_TRUE(FromJson(want, &back).ok());
  EXPECT_EQ(back, l);
  Limits pb;
  ASSERT_TRUE(FromProto(ToProto(l), &pb).ok());
  EXPECT_EQ(pb, l);
  // The size pass must agree with the bytes written, since leaf writers copy into space reserved
  // from it.
  EXPECT_EQ(ToProto(l).size(), ProtoSize(TypeOf<Limits>(), &l));
  EXPECT_FALSE(FromJson(R"({"amounts":{"cpu":"lots"}})", &back).ok());
  EXPECT_FALSE(FromJson(R"({"port":1.5})", &back).ok());
}

}  // namespace
}  // namespace unicorv::machinery::reflect
