#include "base/status.h"

#include <gtest/gtest.h>

namespace unicorv::base {
namespace {

Result<int> Half(int v) {
  if (v % 2) return InvalidArgument("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  UNICORV_ASSIGN_OR_RETURN(int h, Half(v));
  UNICORV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status Check(int v) {
  UNICORV_RETURN_IF_ERROR(Half(v));
  return OkStatus();
}

TEST(StatusTest, OkAndErrorsCarryCodeAndContext) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().ToString(), "OK");
  Status s = NotFound("key a").WithContext("while reading");
  EXPECT_EQ(s.code(), Code::kNotFound);
  EXPECT_EQ(s.ToString(), "NOT_FOUND: while reading: key a");
  EXPECT_TRUE(OkStatus().WithContext("x").ok());
}

TEST(StatusTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).status().message(), "odd");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_EQ(Check(3).code(), Code::kInvalidArgument);
}

TEST(StatusTest, ResultFromOkStatusIsAnError) {
  Result<int> r{Status()};
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kInternal);
}

}  // namespace
}  // namespace unicorv::base
