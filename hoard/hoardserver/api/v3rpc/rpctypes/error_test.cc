/*
 * Pins down the error statuses that clients receive and the way back from wire text to a typed
 * error. One test checks that the messages are distinct and can be looked up, one follows single
 * statuses through FromWire and Error, and the last compares the whole list with a literal table.
 * Changing a message, a code or the order in the list therefore fails here, even if the lookups
 * still agree with each other.
 */
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {
namespace {

TEST(RpcTypesTest, ThirtySixDistinctMessagesEachFound) {
  std::set<std::string> messages;
  for (const auto& s : AllGRPCErrors()) {
    // The shared prefix is part of the text clients match on, so a status added without it fails
    // here.
    EXPECT_TRUE(s.message().starts_with("hoardserver: ")) << s.message();
    messages.insert(s.message());
    EXPECT_EQ(LookupByMessage(s.message()), s);
  }
  // The set drops duplicates, so equal sizes mean that no two statuses share a message. With a
  // shared one, the index would keep only the earlier status and FromWire could never produce the
  // later.
  EXPECT_EQ(messages.size(), AllGRPCErrors().size());
  EXPECT_EQ(AllGRPCErrors().size(), 36u);
}

TEST(RpcTypesTest, FromWireReadsTheKindBackFromTheMessage) {
  // The received code plays no part: the message names the error.
  base::Status got = FromWire(base::Code::kUnknown, "hoardserver: no leader");
  // Is compares kinds, so this shows that the kind was recovered, although only a code and a
  // string went in.
  EXPECT_TRUE(base::Is(got, kErrGRPCNoLeader));
  EXPECT_EQ(got, ErrGRPCNoLeader());
  auto e = Error(got);
  // An assertion that stops the test, since the next line dereferences e.
  ASSERT_TRUE(e.has_value());
  // The code comes from the listed status: kUnknown went in with the text and kUnavailable comes
  // out.
  EXPECT_EQ(*e, HoardError(base::Code::kUnavailable, "hoardserver: no leader"));
  // Added context must not hide the kind: the wrapped status still gives a typed error with the
  // listed code.
  EXPECT_EQ(Error(ErrGRPCLeaseNotFound().WithContext("grant"))->Code(), base::Code::kNotFound);

  // The text has the usual prefix but is not in the list, so the received code and message are
  // kept and no kind is attached. Error then finds nothing to match, and the caller is left with
  // the plain status.
  base::Status other = FromWire(base::Code::kUnavailable, "hoardserver: something else");
  EXPECT_EQ(other, base::Status(base::Code::kUnavailable, "hoardserver: something else"));
  EXPECT_FALSE(Error(other).has_value());
  EXPECT_TRUE(FromWire(base::Code::kOk, "").ok());
  EXPECT_FALSE(Error(base::OkStatus()).has_value());
  // Typed by kind, not text: a status made here with the same text is not one.
  EXPECT_FALSE(Error(base::Status(base::Code::kUnavailable, "hoardserver: no leader")).has_value());
}

TEST(RpcTypesTest, EveryErrorKeepsItsCodeAndText) {
  // What clients see on the wire and compare against, in definition order.
  using base::Code;
  // Written out as literals instead of being taken from the constants in error.h, so that an edit
  // there cannot change both sides of the comparison at once.
  const std::pair<std::string, Code> want[] = {
      {"hoardserver: key is not provided", Code::kInvalidArgument},
      {"hoardserver: too many operations in txn request", Code::kInvalidArgument},
      {"hoardserver: duplicate key given in txn request", Code::kInvalidArgument},
      {"hoardserver: mvcc: required revision has been compacted", Code::kOutOfRange},
      {"hoardserver: mvcc: required revision is a future revision", Code::kOutOfRange},
      {"hoardserver: mvcc: database space exceeded", Code::kResourceExhausted},
      {"hoardserver: no space left on the store's disk", Code::kResourceExhausted},
      {"hoardserver: requested lease not found", Code::kNotFound},
      {"hoardserver: lease already exists", Code::kFailedPrecondition},
      {"hoardserver: member ID already exist", Code::kFailedPrecondition},
      {"hoardserver: Peer URLs already exists", Code::kFailedPrecondition},
      {"hoardserver: re-configuration failed due to not enough started members", Code::kFailedPrecondition},
      {"hoardserver: given member URLs are invalid", Code::kInvalidArgument},
      {"hoardserver: member not found", Code::kNotFound},
      {"hoardserver: request is too large", Code::kInvalidArgument},
      {"hoardserver: too many requests", Code::kResourceExhausted},
      {"hoardserver: root user does not exist", Code::kFailedPrecondition},
      {"hoardserver: root user does not have root role", Code::kFailedPrecondition},
      {"hoardserver: user name already exists", Code::kFailedPrecondition},
      {"hoardserver: user name is empty", Code::kInvalidArgument},
      {"hoardserver: user name not found", Code::kFailedPrecondition},
      {"hoardserver: role name already exists", Code::kFailedPrecondition},
      {"hoardserver: role name not found", Code::kFailedPrecondition},
      {"hoardserver: authentication failed, invalid user ID or password", Code::kInvalidArgument},
      {"hoardserver: permission denied", Code::kPermissionDenied},
      {"hoardserver: role is not granted to the user", Code::kFailedPrecondition},
      {"hoardserver: permission is not granted to the role", Code::kFailedPrecondition},
      {"hoardserver: authentication is not enabled", Code::kFailedPrecondition},
      {"hoardserver: invalid auth token", Code::kUnauthenticated},
      {"hoardserver: no leader", Code::kUnavailable},
      {"hoardserver: not capable", Code::kUnavailable},
      {"hoardserver: server stopped", Code::kUnavailable},
      {"hoardserver: request timed out", Code::kUnavailable},
      {"hoardserver: request timed out, possibly due to previous leader failure", Code::kUnavailable},
      {"hoardserver: request timed out, possibly due to connection lost", Code::kUnavailable},
      {"hoardserver: unhealthy cluster", Code::kUnavailable},
  };
  // Must stop the test on a mismatch: the loop below indexes the list up to the size of want and
  // would read past the end of a shorter list.
  ASSERT_EQ(AllGRPCErrors().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(AllGRPCErrors()[i].message(), want[i].first);
    // The text is printed on failure because several entries share a code, and the code alone
    // would not tell which one differs.
    EXPECT_EQ(AllGRPCErrors()[i].code(), want[i].second) << want[i].first;
    // Whatever code it arrives with, the text alone names it.
    auto e = Error(FromWire(Code::kUnknown, want[i].first));
    ASSERT_TRUE(e.has_value()) << want[i].first;
    // Compares with the table's code, not the kUnknown passed in. For "hoardserver: too many
    // requests" the result must carry kResourceExhausted.
    EXPECT_EQ(*e, HoardError(want[i].second, want[i].first));
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
