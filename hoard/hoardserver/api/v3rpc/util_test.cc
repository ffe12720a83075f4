/*
 * Pins down the error mapping and the transaction checks through their public functions, with no
 * server running. The mapping tests feed in errors made by their own packages, then statuses that
 * merely resemble them, to show that kind and not text decides. The transaction tests build
 * requests with PutOp and DelOp and cover overlaps, list limits and empty keys. Most cases sit in
 * tables whose loops name the failing entry and go on to the next.
 */
#include "hoard/hoardserver/api/v3rpc/util.h"

#include <gtest/gtest.h>

#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

namespace rt = rpctypes;
namespace pb = ::hoardserverpb;
using base::Code;

// Every row of kRows has a case here, so a row added or retargeted there needs its pair changed
// here too.
TEST(ToGRPCErrorTest, MapsSourcesOntoTheVocabulary) {
  struct Case {
    base::Status in;
    base::Status out;
  } cases[] = {
      {lease::ErrLeaseNotFound(), rt::ErrGRPCLeaseNotFound()},
      {lease::ErrLeaseExists(), rt::ErrGRPCLeaseExist()},
      {mvcc::ErrCompacted(), rt::ErrGRPCCompacted()},
      {ErrNoSpace(), rt::ErrGRPCNoSpace()},
      {ErrNotEnoughStartedMembers(), rt::ErrGRPCMemberNotEnoughStarted()},
      {ErrTooManyRequests(), rt::ErrGRPCRequestTooManyRequests()},
      {ErrRequestTimedOut(), rt::ErrGRPCTimeout()},
      {membership::ErrIDRemoved(), rt::ErrGRPCMemberNotFound()},
      {auth::ErrAuthUserExists(), rt::ErrGRPCUserAlreadyExist()},
      {auth::ErrAuthUnknownUser(), rt::ErrGRPCUserNotFound()},
      {auth::ErrAuthBadToken(), rt::ErrGRPCInvalidAuthToken()},
      {auth::ErrAuthDenied(), rt::ErrGRPCPermissionDenied()},
      // Context gathered on the way keeps the kind, so the mapping holds.
      {mvcc::ErrFutureRev().WithContext("range"), rt::ErrGRPCFutureRev()},
      {ErrNoLeader().WithContext("put"), rt::ErrGRPCNoLeader()},
      {base::Status(Code::kUnimplemented, "hoardserver: unknown method"),
       base::Status(Code::kUnknown, "hoardserver: unknown method")},
      // The remaining rows: each source reaches the client as its own status.
      {membership::ErrIDNotFound(), rt::ErrGRPCMemberNotFound()},
      {membership::ErrIDExists(), rt::ErrGRPCMemberExist()},
      {membership::ErrPeerURLExists(), rt::ErrGRPCPeerURLExist()},
      {ErrRequestTooLarge(), rt::ErrGRPCRequestTooLarge()},
      {ErrNoDiskSpace(), rt::ErrGRPCNoDiskSpace()},
      {ErrServerStopped(), rt::ErrGRPCStopped()},
      {ErrTimedOutLeaderFailure(), rt::ErrGRPCTimeoutDueToLeaderFail()},
      {ErrTimedOutConnectionLost(), rt::ErrGRPCTimeoutDueToConnectionLost()},
      {ErrUnhealthyCluster(), rt::ErrGRPCUnhealthy()},
      {auth::ErrAuthNoRootUser(), rt::ErrGRPCRootUserNotExist()},
      {auth::ErrAuthRootLacksRootRole(), rt::ErrGRPCRootRoleNotExist()},
      {auth::ErrAuthEmptyUserName(), rt::ErrGRPCUserEmpty()},
      {auth::ErrAuthRoleExists(), rt::ErrGRPCRoleAlreadyExist()},
      {auth::ErrAuthUnknownRole(), rt::ErrGRPCRoleNotFound()},
      {auth::ErrAuthBadCredentials(), rt::ErrGRPCAuthFailed()},
      {auth::ErrAuthRoleNotHeld(), rt::ErrGRPCRoleNotGranted()},
      {auth::ErrAuthPermNotHeld(), rt::ErrGRPCPermissionNotGranted()},
      {auth::ErrAuthDisabled(), rt::ErrGRPCAuthNotEnabled()},
      // Server errors without a row keep their text under Unknown.
      {ErrRequestCancelled(), base::Status(Code::kUnknown, ErrRequestCancelled().message())},
      {ErrTimedOutLeaderTransfer(), base::Status(Code::kUnknown, ErrTimedOutLeaderTransfer().message())},
  };
  for (const auto& c : cases) EXPECT_EQ(ToGRPCError(c.in), c.out) << c.in.ToString();
  // The table compares one status with another; this fixes the actual code a client gets for a
  // missing lease.
  EXPECT_EQ(ToGRPCError(lease::ErrLeaseNotFound()).code(), Code::kNotFound);
}

TEST(ToGRPCErrorTest, LookAlikesAreNotMapped) {
  // Same code and text as a known error, made elsewhere: passed on unmapped.
  const base::Status look_alikes[] = {
      base::Status(Code::kPermissionDenied, "auth: permission denied"),
      base::Status(Code::kInternal, "auth: permission denied"),
      base::Status(Code::kResourceExhausted, "hoardserver: no space"),
      base::Status(Code::kUnavailable, "hoardserver: no leader"),
      base::Status(Code::kFailedPrecondition, "membership: ID removed"),
      base::Status(Code::kOutOfRange, "mvcc: required revision has been compacted"),
      base::Status(Code::kNotFound, "lease not found"),
  };
  // Two entries share the text "auth: permission denied" under different codes. A mapping by text
  // would turn both into ErrGRPCPermissionDenied; by kind neither matches, and both keep only
  // their text.
  for (const auto& in : look_alikes) {
    EXPECT_EQ(ToGRPCError(in), base::Status(Code::kUnknown, in.message())) << in.ToString();
  }
}

// Taking the mutable put selects it in the one-of, even when the key is empty.
pb::RequestOp PutOp(std::string key) {
  pb::RequestOp op;
  op.mutable_request_put()->set_key(std::move(key));
  return op;
}
// std::nullopt leaves range_end unset, for a delete of a single key, while "" sets it to an empty
// value, for a delete open to the last key. CheckRequestDupKeys treats the two differently, so the
// helper must keep them apart.
pb::RequestOp DelOp(std::string key, std::optional<std::string> end) {
  pb::RequestOp op;
  op.mutable_request_delete_range()->set_key(std::move(key));
  if (end) op.mutable_request_delete_range()->set_range_end(*end);
  return op;
}

TEST(CheckTxnRequestTest, DuplicateKeysWithinOneList) {
  // Built by count, since a plain "\0" literal would convert to an empty string and repeat the
  // empty-end case.
  const std::string kZero(1, '\0');
  struct Case {
    const char* name;
    std::vector<pb::RequestOp> ops;
    // Whether ErrGRPCDuplicateKey is expected; false stands for any other answer.
    bool dup;
  } cases[] = {
      {"two_puts", {PutOp("a"), PutOp("a")}, true},
      {"put_inside_delete", {PutOp("b"), DelOp("a", "c")}, true},
      {"put_outside_delete", {PutOp("b"), DelOp("c", "d")}, false},
      {"put_and_single_delete", {PutOp("b"), DelOp("b", std::nullopt)}, true},
      {"overlapping_deletes", {DelOp("a", "c"), DelOp("b", "d")}, false},
      {"put_after_open_delete_zero", {PutOp("m"), DelOp("k", kZero)}, true},
      {"put_after_open_delete_empty", {PutOp("m"), DelOp("k", "")}, true},
      {"put_before_open_delete", {PutOp("a"), DelOp("k", kZero)}, false},
      {"put_at_delete_end", {PutOp("c"), DelOp("a", "c")}, false},
      // An end below the key deletes nothing, so it overlaps no put.
      {"puts_around_inverted_delete", {PutOp("b"), PutOp("d"), DelOp("c", "a")}, false},
  };
  // The end of a delete is exclusive: for put_at_delete_end the first put at or after "a" and the
  // first at or after "c" are both "c", so nothing lies between them and there is no overlap.
  for (const auto& c : cases) {
    pb::TxnRequest t;
    for (const auto& op : c.ops) *t.add_success() = op;
    EXPECT_EQ(CheckTxnRequest(t) == rt::ErrGRPCDuplicateKey(), c.dup) << c.name;
  }
  // The same two puts as in two_puts, but one in each list.
  pb::TxnRequest split;
  *split.add_success() = PutOp("a");
  *split.add_failure() = PutOp("a");
  EXPECT_TRUE(CheckTxnRequest(split).ok()) << "the lists are checked apart";
}

TEST(CheckTxnRequestTest, CountsAndEmptyKeys) {
  pb::TxnRequest t;
  // The compares all use the key "k" and still pass, as only puts and deletes are searched for
  // duplicates. This fills the list exactly to its limit of 128.
  for (int i = 0; i < kMaxOpsPerTxn; i++) t.add_compare()->set_key("k");
  EXPECT_TRUE(CheckTxnRequest(t).ok());
  // The 129th compare goes over the limit.
  t.add_compare()->set_key("k");
  EXPECT_EQ(CheckTxnRequest(t), rt::ErrGRPCTooManyOps());

  pb::TxnRequest ops;
  // The <= makes 129 puts, k0 to k128. Their keys differ and none is empty, so the count is the
  // only thing wrong with the request.
  for (int i = 0; i <= kMaxOpsPerTxn; i++) *ops.add_success() = PutOp("k" + std::to_string(i));
  EXPECT_EQ(CheckTxnRequest(ops), rt::ErrGRPCTooManyOps());

  pb::TxnRequest empty_cmp;
  // A compare whose key was never set reads as having an empty key.
  empty_cmp.add_compare();
  EXPECT_EQ(CheckTxnRequest(empty_cmp), rt::ErrGRPCEmptyKey());
  // Placed in the failure list, with the success list left empty, to show that the second list has
  // its keys checked too.
  pb::TxnRequest empty_op;
  *empty_op.add_failure() = DelOp("", std::nullopt);
  EXPECT_EQ(CheckTxnRequest(empty_op), rt::ErrGRPCEmptyKey());
  pb::TxnRequest none;
  // With no request chosen, CheckRequestOp takes its default branch, and the duplicate check finds
  // no puts and stops early.
  none.add_success();  // empty one-of passes
  EXPECT_TRUE(CheckTxnRequest(none).ok());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc
