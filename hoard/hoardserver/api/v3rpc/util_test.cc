#include "hoard/hoardserver/api/v3rpc/util.h"

#include <gtest/gtest.h>

#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

namespace rt = rpctypes;
namespace pb = ::hoardserverpb;
using base::Code;

TEST(ToGRPCErrorTest, MapsSourcesOntoTheVocabulary) {
  struct Case {
    base::Status in;
    base::Status out;
  } cases[] = {
      {lease::ErrLeaseNotFound(), rt::ErrGRPCLeaseNotFound()},
      {lease::ErrLeaseExists(), rt::ErrGRPCLeaseExist()},
      {mvcc::ErrCompacted(), rt::ErrGRPCCompacted()},
      {base::Status(Code::kResourceExhausted, "hoardserver: no space"), rt::ErrGRPCNoSpace()},
      {base::Status(Code::kFailedPrecondition,
                    "hoardserver: re-configuration failed due to not enough started members"),
       rt::ErrGRPCMemberNotEnoughStarted()},
      {base::Status(Code::kResourceExhausted, "hoardserver: too many requests"), rt::ErrGRPCRequestTooManyRequests()},
      {base::Status(Code::kDeadlineExceeded, "hoardserver: request timed out"), rt::ErrGRPCTimeout()},
      {base::Status(Code::kNotFound, "membership: ID removed"), rt::ErrGRPCMemberNotFound()},
      {auth::ErrAuthUserExists(), rt::ErrGRPCUserAlreadyExist()},
      {auth::ErrAuthUnknownUser(), rt::ErrGRPCUserNotFound()},
      {auth::ErrAuthBadToken(), rt::ErrGRPCInvalidAuthToken()},
      {auth::ErrAuthDenied(), rt::ErrGRPCPermissionDenied()},
      // Same text as an auth error but another value: no row.
      {base::Status(Code::kInternal, "auth: permission denied"), base::Status(Code::kUnknown, "auth: permission denied")},
      {base::Status(Code::kUnimplemented, "hoardserver: unknown method"),
       base::Status(Code::kUnknown, "hoardserver: unknown method")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToGRPCError(c.in), c.out) << c.in.ToString();
  EXPECT_EQ(ToGRPCError(lease::ErrLeaseNotFound()).code(), Code::kNotFound);
}

pb::RequestOp PutOp(std::string key) {
  pb::RequestOp op;
  op.mutable_request_put()->set_key(std::move(key));
  return op;
}
pb::RequestOp DelOp(std::string key, std::optional<std::string> end) {
  pb::RequestOp op;
  op.mutable_request_delete_range()->set_key(std::move(key));
  if (end) op.mutable_request_delete_range()->set_range_end(*end);
  return op;
}

TEST(CheckTxnRequestTest, DuplicateKeysWithinOneList) {
  const std::string kZero(1, '\0');
  struct Case {
    const char* name;
    std::vector<pb::RequestOp> ops;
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
  };
  for (const auto& c : cases) {
    pb::TxnRequest t;
    for (const auto& op : c.ops) *t.add_success() = op;
    EXPECT_EQ(CheckTxnRequest(t) == rt::ErrGRPCDuplicateKey(), c.dup) << c.name;
  }
  pb::TxnRequest split;
  *split.add_success() = PutOp("a");
  *split.add_failure() = PutOp("a");
  EXPECT_TRUE(CheckTxnRequest(split).ok()) << "the lists are checked apart";
}

TEST(CheckTxnRequestTest, CountsAndEmptyKeys) {
  pb::TxnRequest t;
  for (int i = 0; i < kMaxOpsPerTxn; i++) t.add_compare()->set_key("k");
  EXPECT_TRUE(CheckTxnRequest(t).ok());
  t.add_compare()->set_key("k");
  EXPECT_EQ(CheckTxnRequest(t), rt::ErrGRPCTooManyOps());

  pb::TxnRequest ops;
  for (int i = 0; i <= kMaxOpsPerTxn; i++) *ops.add_success() = PutOp("k" + std::to_string(i));
  EXPECT_EQ(CheckTxnRequest(ops), rt::ErrGRPCTooManyOps());

  pb::TxnRequest empty_cmp;
  empty_cmp.add_compare();
  EXPECT_EQ(CheckTxnRequest(empty_cmp), rt::ErrGRPCEmptyKey());
  pb::TxnRequest empty_op;
  *empty_op.add_failure() = DelOp("", std::nullopt);
  EXPECT_EQ(CheckTxnRequest(empty_op), rt::ErrGRPCEmptyKey());
  pb::TxnRequest none;
  none.add_success();  // empty one-of passes
  EXPECT_TRUE(CheckTxnRequest(none).ok());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc
