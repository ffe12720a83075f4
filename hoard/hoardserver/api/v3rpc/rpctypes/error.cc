#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

#include <map>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {

using base::Code;

#define UNICORV_RPC_ERROR(name, code, text)  \
  const base::Status& name() {               \
    static const base::Status s(code, text); \
    return s;                                \
  }

UNICORV_RPC_ERROR(ErrGRPCEmptyKey, Code::kInvalidArgument, "hoardserver: key is not provided")
UNICORV_RPC_ERROR(ErrGRPCTooManyOps, Code::kInvalidArgument, "hoardserver: too many operations in txn request")
UNICORV_RPC_ERROR(ErrGRPCDuplicateKey, Code::kInvalidArgument, "hoardserver: duplicate key given in txn request")
UNICORV_RPC_ERROR(ErrGRPCCompacted, Code::kOutOfRange, "hoardserver: mvcc: required revision has been compacted")
UNICORV_RPC_ERROR(ErrGRPCFutureRev, Code::kOutOfRange, "hoardserver: mvcc: required revision is a future revision")
UNICORV_RPC_ERROR(ErrGRPCNoSpace, Code::kResourceExhausted, "hoardserver: mvcc: database space exceeded")
UNICORV_RPC_ERROR(ErrGRPCLeaseNotFound, Code::kNotFound, "hoardserver: requested lease not found")
UNICORV_RPC_ERROR(ErrGRPCLeaseExist, Code::kFailedPrecondition, "hoardserver: lease already exists")
UNICORV_RPC_ERROR(ErrGRPCMemberExist, Code::kFailedPrecondition, "hoardserver: member ID already exist")
UNICORV_RPC_ERROR(ErrGRPCPeerURLExist, Code::kFailedPrecondition, "hoardserver: Peer URLs already exists")
UNICORV_RPC_ERROR(ErrGRPCMemberNotEnoughStarted, Code::kFailedPrecondition,
                  "hoardserver: re-configuration failed due to not enough started members")
UNICORV_RPC_ERROR(ErrGRPCMemberBadURLs, Code::kInvalidArgument, "hoardserver: given member URLs are invalid")
UNICORV_RPC_ERROR(ErrGRPCMemberNotFound, Code::kNotFound, "hoardserver: member not found")
UNICORV_RPC_ERROR(ErrGRPCRequestTooLarge, Code::kInvalidArgument, "hoardserver: request is too large")
UNICORV_RPC_ERROR(ErrGRPCRequestTooManyRequests, Code::kResourceExhausted, "hoardserver: too many requests")
UNICORV_RPC_ERROR(ErrGRPCRootUserNotExist, Code::kFailedPrecondition, "hoardserver: root user does not exist")
UNICORV_RPC_ERROR(ErrGRPCRootRoleNotExist, Code::kFailedPrecondition, "hoardserver: root user does not have root role")
UNICORV_RPC_ERROR(ErrGRPCUserAlreadyExist, Code::kFailedPrecondition, "hoardserver: user name already exists")
UNICORV_RPC_ERROR(ErrGRPCUserEmpty, Code::kInvalidArgument, "hoardserver: user name is empty")
UNICORV_RPC_ERROR(ErrGRPCUserNotFound, Code::kFailedPrecondition, "hoardserver: user name not found")
UNICORV_RPC_ERROR(ErrGRPCRoleAlreadyExist, Code::kFailedPrecondition, "hoardserver: role name already exists")
UNICORV_RPC_ERROR(ErrGRPCRoleNotFound, Code::kFailedPrecondition, "hoardserver: role name not found")
UNICORV_RPC_ERROR(ErrGRPCAuthFailed, Code::kInvalidArgument,
                  "hoardserver: authentication failed, invalid user ID or password")
UNICORV_RPC_ERROR(ErrGRPCPermissionDenied, Code::kPermissionDenied, "hoardserver: permission denied")
UNICORV_RPC_ERROR(ErrGRPCRoleNotGranted, Code::kFailedPrecondition, "hoardserver: role is not granted to the user")
UNICORV_RPC_ERROR(ErrGRPCPermissionNotGranted, Code::kFailedPrecondition,
                  "hoardserver: permission is not granted to the role")
UNICORV_RPC_ERROR(ErrGRPCAuthNotEnabled, Code::kFailedPrecondition, "hoardserver: authentication is not enabled")
UNICORV_RPC_ERROR(ErrGRPCInvalidAuthToken, Code::kUnauthenticated, "hoardserver: invalid auth token")
UNICORV_RPC_ERROR(ErrGRPCNoLeader, Code::kUnavailable, "hoardserver: no leader")
UNICORV_RPC_ERROR(ErrGRPCNotCapable, Code::kUnavailable, "hoardserver: not capable")
UNICORV_RPC_ERROR(ErrGRPCStopped, Code::kUnavailable, "hoardserver: server stopped")
UNICORV_RPC_ERROR(ErrGRPCTimeout, Code::kUnavailable, "hoardserver: request timed out")
UNICORV_RPC_ERROR(ErrGRPCTimeoutDueToLeaderFail, Code::kUnavailable,
                  "hoardserver: request timed out, possibly due to previous leader failure")
UNICORV_RPC_ERROR(ErrGRPCTimeoutDueToConnectionLost, Code::kUnavailable,
                  "hoardserver: request timed out, possibly due to connection lost")
UNICORV_RPC_ERROR(ErrGRPCUnhealthy, Code::kUnavailable, "hoardserver: unhealthy cluster")

#undef UNICORV_RPC_ERROR

const std::vector<base::Status>& AllGRPCErrors() {
  static const std::vector<base::Status> all = {
      ErrGRPCEmptyKey(), ErrGRPCTooManyOps(), ErrGRPCDuplicateKey(), ErrGRPCCompacted(), ErrGRPCFutureRev(),
      ErrGRPCNoSpace(), ErrGRPCLeaseNotFound(), ErrGRPCLeaseExist(), ErrGRPCMemberExist(), ErrGRPCPeerURLExist(),
      ErrGRPCMemberNotEnoughStarted(), ErrGRPCMemberBadURLs(), ErrGRPCMemberNotFound(), ErrGRPCRequestTooLarge(),
      ErrGRPCRequestTooManyRequests(), ErrGRPCRootUserNotExist(), ErrGRPCRootRoleNotExist(),
      ErrGRPCUserAlreadyExist(), ErrGRPCUserEmpty(), ErrGRPCUserNotFound(), ErrGRPCRoleAlreadyExist(),
      ErrGRPCRoleNotFound(), ErrGRPCAuthFailed(), ErrGRPCPermissionDenied(), ErrGRPCRoleNotGranted(),
      ErrGRPCPermissionNotGranted(), ErrGRPCAuthNotEnabled(), ErrGRPCInvalidAuthToken(), ErrGRPCNoLeader(),
      ErrGRPCNotCapable(), ErrGRPCStopped(), ErrGRPCTimeout(), ErrGRPCTimeoutDueToLeaderFail(),
      ErrGRPCTimeoutDueToConnectionLost(), ErrGRPCUnhealthy(),
  };
  return all;
}

std::optional<base::Status> LookupByMessage(std::string_view message) {
  static const auto* by_message = [] {
    auto* m = new std::map<std::string, base::Status, std::less<>>;
    for (const auto& s : AllGRPCErrors()) m->emplace(s.message(), s);
    return m;
  }();
  auto it = by_message->find(message);
  if (it == by_message->end()) return std::nullopt;
  return it->second;
}

std::optional<HoardError> Error(const base::Status& received) {
  if (received.ok()) return std::nullopt;
  auto s = LookupByMessage(received.message());
  if (!s) return std::nullopt;
  return HoardError(s->code(), s->message());
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
