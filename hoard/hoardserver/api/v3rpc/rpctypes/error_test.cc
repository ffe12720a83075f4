#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {
namespace {

TEST(RpcTypesTest, ThirtySixDistinctMessagesEachFound) {
  std::set<std::string> messages;
  for (const auto& s : AllGRPCErrors()) {
    EXPECT_TRUE(s.message().starts_with("hoardserver: ")) << s.message();
    messages.insert(s.message());
    EXPECT_EQ(LookupByMessage(s.message()), s);
  }
  EXPECT_EQ(messages.size(), AllGRPCErrors().size());
  EXPECT_EQ(AllGRPCErrors().size(), 36u);
}

TEST(RpcTypesTest, FromWireReadsTheKindBackFromTheMessage) {
  // The received code plays no part: the message names the error.
  base::Status got = FromWire(base::Code::kUnknown, "hoardserver: no leader");
  EXPECT_TRUE(base::Is(got, kErrGRPCNoLeader));
  EXPECT_EQ(got, ErrGRPCNoLeader());
  auto e = Error(got);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, HoardError(base::Code::kUnavailable, "hoardserver: no leader"));
  EXPECT_EQ(Error(ErrGRPCLeaseNotFound().WithContext("grant"))->Code(), base::Code::kNotFound);

  base::Status other = FromWire(base::Code::kUnavailable, "hoardserver: something else");
  EXPECT_EQ(other, base::Status(base::Code::kUnavailable, "hoardserver: something else"));
  EXPECT_FALSE(Error(other).has_value());
  EXPECT_TRUE(FromWire(base::Code::kOk, "").ok());
  EXPECT_FALSE(Error(base::OkStatus()).has_value());
  // Typed by kind, not text: a status made here with the same text is not one.
  EXPECT_FALSE(Error(base::Status(base::Code::kUnavailable, "hoardserver: no leader")).has_value());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
