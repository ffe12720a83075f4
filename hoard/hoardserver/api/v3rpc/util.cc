/*
 * Turns errors of the server's parts into the statuses clients see, and rejects malformed
 * transactions. An error passes through ToGRPCError, which picks the API status by error kind, and
 * then ToGrpcStatus, which makes the gRPC object; UnmappedGrpcStatus skips the first step.
 * CheckTxnRequest drives the other checks: list sizes first, then the keys of a list, then the
 * overlaps within it, and the first failure is the answer. The functions share no mutable state.
 */
#include "hoard/hoardserver/api/v3rpc/util.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

namespace rt = rpctypes;
namespace pb = ::hoardserverpb;

base::Status ToGRPCError(const base::Status& err) {
  if (err.ok()) return err;
  // By kind alone: an error that only shares a known error's text is not it.
  struct Row {
    const base::ErrorKind& source;
    // Called only for the row that matches, so the table holds no copies of the API statuses.
    const base::Status& (*target)();
  };
  // Removed and unknown member IDs share one target, so a client cannot tell them apart.
  static const Row kRows[] = {
      {membership::kErrIDRemoved, rt::ErrGRPCMemberNotFound},
      {membership::kErrIDNotFound, rt::ErrGRPCMemberNotFound},
      {membership::kErrIDExists, rt::ErrGRPCMemberExist},
      {membership::kErrPeerURLExists, rt::ErrGRPCPeerURLExist},
      {kErrNotEnoughStartedMembers, rt::ErrGRPCMemberNotEnoughStarted},
      {mvcc::kErrCompacted, rt::ErrGRPCCompacted},
      {mvcc::kErrFutureRev, rt::ErrGRPCFutureRev},
      {lease::kErrLeaseNotFound, rt::ErrGRPCLeaseNotFound},
      {kErrRequestTooLarge, rt::ErrGRPCRequestTooLarge},
      {kErrNoSpace, rt::ErrGRPCNoSpace},
      {kErrNoDiskSpace, rt::ErrGRPCNoDiskSpace},
      {kErrTooManyRequests, rt::ErrGRPCRequestTooManyRequests},
      {kErrNoLeader, rt::ErrGRPCNoLeader},
      {kErrServerStopped, rt::ErrGRPCStopped},
      {kErrRequestTimedOut, rt::ErrGRPCTimeout},
      {kErrTimedOutLeaderFailure, rt::ErrGRPCTimeoutDueToLeaderFail},
      {kErrTimedOutConnectionLost, rt::ErrGRPCTimeoutDueToConnectionLost},
      {kErrUnhealthyCluster, rt::ErrGRPCUnhealthy},
      {lease::kErrLeaseExists, rt::ErrGRPCLeaseExist},
      {auth::kErrAuthNoRootUser, rt::ErrGRPCRootUserNotExist},
      {auth::kErrAuthRootLacksRootRole, rt::ErrGRPCRootRoleNotExist},
      {auth::kErrAuthUserExists, rt::ErrGRPCUserAlreadyExist},
      {auth::kErrAuthEmptyUserName, rt::ErrGRPCUserEmpty},
      {auth::kErrAuthUnknownUser, rt::ErrGRPCUserNotFound},
      {auth::kErrAuthRoleExists, rt::ErrGRPCRoleAlreadyExist},
      {auth::kErrAuthUnknownRole, rt::ErrGRPCRoleNotFound},
      {auth::kErrAuthBadCredentials, rt::ErrGRPCAuthFailed},
      {auth::kErrAuthDenied, rt::ErrGRPCPermissionDenied},
      {auth::kErrAuthRoleNotHeld, rt::ErrGRPCRoleNotGranted},
      {auth::kErrAuthPermNotHeld, rt::ErrGRPCPermissionNotGranted},
      {auth::kErrAuthDisabled, rt::ErrGRPCAuthNotEnabled},
      {auth::kErrAuthBadToken, rt::ErrGRPCInvalidAuthToken},
  };
  for (const auto& row : kRows)
    if (base::Is(err, row.source)) return row.target();
  // The original code is dropped as well: an Unimplemented error without a row leaves as Unknown
  // with its message.
  return base::Status(base::Code::kUnknown, err.message());
}

grpc::Status ToGrpcStatus(const base::Status& s) {
  if (s.ok()) return grpc::Status::OK;
  // The number is carried over unchanged, so base::Code has to number its codes as gRPC does.
  return grpc::Status(static_cast<grpc::StatusCode>(static_cast<int>(s.code())), s.message());
}

grpc::Status UnmappedGrpcStatus(const base::Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, s.message());
}

base::Status CheckRequestOp(const pb::RequestOp& op) {
  switch (op.request_case()) {
    case pb::RequestOp::kRequestRange:
      if (op.request_range().key().empty()) return rt::ErrGRPCEmptyKey();
      break;
    case pb::RequestOp::kRequestPut:
      if (op.request_put().key().empty()) return rt::ErrGRPCEmptyKey();
      break;
    case pb::RequestOp::kRequestDeleteRange:
      if (op.request_delete_range().key().empty()) return rt::ErrGRPCEmptyKey();
      break;
    // An op with no request set passes too; only the three kinds above have their key checked.
    default:
      break;
  }
  return base::OkStatus();
}

// Puts are gathered before any delete is looked at, so a delete listed ahead of a put still meets
// it. Deletes may overlap each other.
base::Status CheckRequestDupKeys(const google::protobuf::RepeatedPtrField<pb::RequestOp>& ops) {
  std::set<std::string> puts;
  for (const auto& op : ops) {
    if (op.request_case() != pb::RequestOp::kRequestPut) continue;
    if (!puts.insert(op.request_put().key()).second) return rt::ErrGRPCDuplicateKey();
  }
  if (puts.empty()) return base::OkStatus();
  for (const auto& op : ops) {
    if (op.request_case() != pb::RequestOp::kRequestDeleteRange) continue;
    const auto& del = op.request_delete_range();
    // An absent end means one key; a present but empty end means an open range, so presence is
    // tested before the value.
    if (!del.has_range_end()) {
      if (puts.count(del.key())) return rt::ErrGRPCDuplicateKey();
      continue;
    }
    // An empty end or one zero byte reaches to the last key: every put at or
    // after the delete's key overlaps it.
    const std::string& end = del.range_end();
    // The length is given because "\0" alone would make an empty string.
    bool open = end.empty() || end == std::string("\0", 1);
    auto lo = puts.lower_bound(del.key());
    auto hi = open ? puts.end() : puts.lower_bound(end);
    // lo is the first put at or after the key and hi the first at or after the end, so they differ
    // when a put lies between. With puts b and d, a delete from c to a gives lo = d and hi = b;
    // the key < end test keeps that from counting as an overlap.
    if (lo != puts.end() && (open || del.key() < end) && lo != hi) return rt::ErrGRPCDuplicateKey();
  }
  return base::OkStatus();
}

base::Status CheckTxnRequest(const pb::TxnRequest& r) {
  // Each list has its own limit: 128 entries pass, 129 do not.
  if (r.compare_size() > kMaxOpsPerTxn || r.success_size() > kMaxOpsPerTxn || r.failure_size() > kMaxOpsPerTxn)
    return rt::ErrGRPCTooManyOps();
  for (const auto& c : r.compare())
    if (c.key().empty()) return rt::ErrGRPCEmptyKey();
  // Keys come before duplicates, so two puts with empty keys answer ErrGRPCEmptyKey, not
  // ErrGRPCDuplicateKey.
  for (const auto& op : r.success()) UNICORV_RETURN_IF_ERROR(CheckRequestOp(op));
  UNICORV_RETURN_IF_ERROR(CheckRequestDupKeys(r.success()));
  for (const auto& op : r.failure()) UNICORV_RETURN_IF_ERROR(CheckRequestOp(op));
  return CheckRequestDupKeys(r.failure());
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
