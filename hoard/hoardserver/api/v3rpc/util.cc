#include "hoard/hoardserver/api/v3rpc/util.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

namespace rt = rpctypes;
namespace pb = ::hoardserverpb;

base::Status ToGRPCError(const base::Status& err) {
  if (err.ok()) return err;
  // The server core's and the membership's error values are matched by their
  // texts, which only those modules produce.
  struct TextRow {
    std::string_view text;
    const base::Status& (*target)();
  };
  static const TextRow kTextRows[] = {
      {"membership: ID removed", rt::ErrGRPCMemberNotFound},
      {"membership: ID not found", rt::ErrGRPCMemberNotFound},
      {"membership: ID exists", rt::ErrGRPCMemberExist},
      {"membership: peerURL exists", rt::ErrGRPCPeerURLExist},
      {"hoardserver: re-configuration failed due to not enough started members", rt::ErrGRPCMemberNotEnoughStarted},
  };
  for (const auto& row : kTextRows)
    if (err.message() == row.text) return row.target();

  using SourceFn = const base::Status& (*)();
  struct Row {
    SourceFn source;
    SourceFn target;
  };
  static const Row kRows[] = {
      {mvcc::ErrCompacted, rt::ErrGRPCCompacted},
      {mvcc::ErrFutureRev, rt::ErrGRPCFutureRev},
      {lease::ErrLeaseNotFound, rt::ErrGRPCLeaseNotFound},
  };
  for (const auto& row : kRows)
    if (err == row.source()) return row.target();

  static const TextRow kServerRows[] = {
      {"hoardserver: request is too large", rt::ErrGRPCRequestTooLarge},
      {"hoardserver: no space", rt::ErrGRPCNoSpace},
      {"hoardserver: too many requests", rt::ErrGRPCRequestTooManyRequests},
      {"hoardserver: no leader", rt::ErrGRPCNoLeader},
      {"hoardserver: server stopped", rt::ErrGRPCStopped},
      {"hoardserver: request timed out", rt::ErrGRPCTimeout},
      {"hoardserver: request timed out, possibly due to previous leader failure", rt::ErrGRPCTimeoutDueToLeaderFail},
      {"hoardserver: request timed out, possibly due to connection lost", rt::ErrGRPCTimeoutDueToConnectionLost},
      {"hoardserver: unhealthy cluster", rt::ErrGRPCUnhealthy},
  };
  for (const auto& row : kServerRows)
    if (err.message() == row.text) return row.target();

  static const Row kAuthRows[] = {
      {lease::ErrLeaseExists, rt::ErrGRPCLeaseExist},
      {auth::ErrAuthNoRootUser, rt::ErrGRPCRootUserNotExist},
      {auth::ErrAuthRootLacksRootRole, rt::ErrGRPCRootRoleNotExist},
      {auth::ErrAuthUserExists, rt::ErrGRPCUserAlreadyExist},
      {auth::ErrAuthEmptyUserName, rt::ErrGRPCUserEmpty},
      {auth::ErrAuthUnknownUser, rt::ErrGRPCUserNotFound},
      {auth::ErrAuthRoleExists, rt::ErrGRPCRoleAlreadyExist},
      {auth::ErrAuthUnknownRole, rt::ErrGRPCRoleNotFound},
      {auth::ErrAuthBadCredentials, rt::ErrGRPCAuthFailed},
      {auth::ErrAuthDenied, rt::ErrGRPCPermissionDenied},
      {auth::ErrAuthRoleNotHeld, rt::ErrGRPCRoleNotGranted},
      {auth::ErrAuthPermNotHeld, rt::ErrGRPCPermissionNotGranted},
      {auth::ErrAuthDisabled, rt::ErrGRPCAuthNotEnabled},
      {auth::ErrAuthBadToken, rt::ErrGRPCInvalidAuthToken},
  };
  for (const auto& row : kAuthRows)
    if (err == row.source()) return row.target();
  return base::Status(base::Code::kUnknown, err.message());
}

grpc::Status ToGrpcStatus(const base::Status& s) {
  if (s.ok()) return grpc::Status::OK;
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
    default:
      break;
  }
  return base::OkStatus();
}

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
    if (!del.has_range_end()) {
      if (puts.count(del.key())) return rt::ErrGRPCDuplicateKey();
      continue;
    }
    // An empty end or one zero byte reaches to the last key: every put at or
    // after the delete's key overlaps it.
    const std::string& end = del.range_end();
    bool open = end.empty() || end == std::string("\0", 1);
    auto lo = puts.lower_bound(del.key());
    auto hi = open ? puts.end() : puts.lower_bound(end);
    if (lo != puts.end() && (open || del.key() < end) && lo != hi) return rt::ErrGRPCDuplicateKey();
  }
  return base::OkStatus();
}

base::Status CheckTxnRequest(const pb::TxnRequest& r) {
  if (r.compare_size() > kMaxOpsPerTxn || r.success_size() > kMaxOpsPerTxn || r.failure_size() > kMaxOpsPerTxn)
    return rt::ErrGRPCTooManyOps();
  for (const auto& c : r.compare())
    if (c.key().empty()) return rt::ErrGRPCEmptyKey();
  for (const auto& op : r.success()) UNICORV_RETURN_IF_ERROR(CheckRequestOp(op));
  UNICORV_RETURN_IF_ERROR(CheckRequestDupKeys(r.success()));
  for (const auto& op : r.failure()) UNICORV_RETURN_IF_ERROR(CheckRequestOp(op));
  return CheckRequestDupKeys(r.failure());
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
