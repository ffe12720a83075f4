#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {
namespace {

TEST(RpcTypesTest, ThirtyFiveDistinctMessagesEachFound) {
  std::set<std::string> messages;
  for (const auto& s : AllGRPCErrors()) {
    EXPECT_TRUE(s.message().starts_with("hoardserver: ")) << s.message();
    messages.insert(s.message());
    EXPECT_EQ(LookupByMessage(s.message()), s);
  }
  EXPECT_EQ(messages.size(), AllGRPCErrors().size());
  EXPECT_EQ(AllGRPCErrors().size(), 35u);
}

TEST(RpcTypesTest, ClientErrorTakesCodeFromMessage) {
  auto e = Error(base::Status(base::Code::kUnknown, "hoardserver: no leader"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, HoardError(base::Code::kUnavailable, "hoardserver: no leader"));
  EXPECT_EQ(Error(ErrGRPCLeaseNotFound())->Code(), base::Code::kNotFound);
  EXPECT_FALSE(Error(base::Status(base::Code::kUnavailable, "hoardserver: something else")).has_value());
  EXPECT_FALSE(Error(base::OkStatus()).has_value());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
