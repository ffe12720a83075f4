// The statuses the version-3 API sends to clients, and the client's typed
// form of them. Every value is built once from its kind and never changes; the
// client reads a received status back into its kind by its message alone
// (FromWire).
//
// Thread safety: all values and functions may be used from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {

// Request metadata with which a client asks to be refused when the member has
// no leader.
inline constexpr std::string_view kMetadataRequireLeaderKey = "hasleader";
inline constexpr std::string_view kMetadataHasLeader = "true";
// Request metadata carrying a simple token.
inline constexpr std::string_view kMetadataTokenKey = "token";

// The server-side statuses (code and message).
inline constexpr base::ErrorKind kErrGRPCEmptyKey{base::Code::kInvalidArgument, "hoardserver: key is not provided"};
inline const base::Status& ErrGRPCEmptyKey() { return base::Sentinel<kErrGRPCEmptyKey>(); }
inline constexpr base::ErrorKind kErrGRPCTooManyOps{base::Code::kInvalidArgument,
    "hoardserver: too many operations in txn request"};
inline const base::Status& ErrGRPCTooManyOps() { return base::Sentinel<kErrGRPCTooManyOps>(); }
inline constexpr base::ErrorKind kErrGRPCDuplicateKey{base::Code::kInvalidArgument,
    "hoardserver: duplicate key given in txn request"};
inline const base::Status& ErrGRPCDuplicateKey() { return base::Sentinel<kErrGRPCDuplicateKey>(); }
inline constexpr base::ErrorKind kErrGRPCCompacted{base::Code::kOutOfRange,
    "hoardserver: mvcc: required revision has been compacted"};
inline const base::Status& ErrGRPCCompacted() { return base::Sentinel<kErrGRPCCompacted>(); }
inline constexpr base::ErrorKind kErrGRPCFutureRev{base::Code::kOutOfRange,
    "hoardserver: mvcc: required revision is a future revision"};
inline const base::Status& ErrGRPCFutureRev() { return base::Sentinel<kErrGRPCFutureRev>(); }
inline constexpr base::ErrorKind kErrGRPCNoSpace{base::Code::kResourceExhausted,
    "hoardserver: mvcc: database space exceeded"};
inline const base::Status& ErrGRPCNoSpace() { return base::Sentinel<kErrGRPCNoSpace>(); }
inline constexpr base::ErrorKind kErrGRPCNoDiskSpace{base::Code::kResourceExhausted,
    "hoardserver: no space left on the store's disk"};
inline const base::Status& ErrGRPCNoDiskSpace() { return base::Sentinel<kErrGRPCNoDiskSpace>(); }
inline constexpr base::ErrorKind kErrGRPCLeaseNotFound{base::Code::kNotFound, "hoardserver: requested lease not found"};
inline const base::Status& ErrGRPCLeaseNotFound() { return base::Sentinel<kErrGRPCLeaseNotFound>(); }
inline constexpr base::ErrorKind kErrGRPCLeaseExist{base::Code::kFailedPrecondition,
    "hoardserver: lease already exists"};
inline const base::Status& ErrGRPCLeaseExist() { return base::Sentinel<kErrGRPCLeaseExist>(); }
inline constexpr base::ErrorKind kErrGRPCMemberExist{base::Code::kFailedPrecondition,
    "hoardserver: member ID already exist"};
inline const base::Status& ErrGRPCMemberExist() { return base::Sentinel<kErrGRPCMemberExist>(); }
inline constexpr base::ErrorKind kErrGRPCPeerURLExist{base::Code::kFailedPrecondition,
    "hoardserver: Peer URLs already exists"};
inline const base::Status& ErrGRPCPeerURLExist() { return base::Sentinel<kErrGRPCPeerURLExist>(); }
inline constexpr base::ErrorKind kErrGRPCMemberNotEnoughStarted{base::Code::kFailedPrecondition,
    "hoardserver: re-configuration failed due to not enough started members"};
inline const base::Status& ErrGRPCMemberNotEnoughStarted() { return base::Sentinel<kErrGRPCMemberNotEnoughStarted>(); }
inline constexpr base::ErrorKind kErrGRPCMemberBadURLs{base::Code::kInvalidArgument,
    "hoardserver: given member URLs are invalid"};
inline const base::Status& ErrGRPCMemberBadURLs() { return base::Sentinel<kErrGRPCMemberBadURLs>(); }
inline constexpr base::ErrorKind kErrGRPCMemberNotFound{base::Code::kNotFound, "hoardserver: member not found"};
inline const base::Status& ErrGRPCMemberNotFound() { return base::Sentinel<kErrGRPCMemberNotFound>(); }
inline constexpr base::ErrorKind kErrGRPCRequestTooLarge{base::Code::kInvalidArgument,
    "hoardserver: request is too large"};
inline const base::Status& ErrGRPCRequestTooLarge() { return base::Sentinel<kErrGRPCRequestTooLarge>(); }
// The largest encoded request a member proposes; a larger one fails with
// ErrGRPCRequestTooLarge (or, far larger, at the gRPC message limit).
inline constexpr size_t kMaxRequestBytes = 1536 * 1024;
inline constexpr base::ErrorKind kErrGRPCRequestTooManyRequests{base::Code::kResourceExhausted,
    "hoardserver: too many requests"};
inline const base::Status& ErrGRPCRequestTooManyRequests() { return base::Sentinel<kErrGRPCRequestTooManyRequests>(); }
inline constexpr base::ErrorKind kErrGRPCRootUserNotExist{base::Code::kFailedPrecondition,
    "hoardserver: root user does not exist"};
inline const base::Status& ErrGRPCRootUserNotExist() { return base::Sentinel<kErrGRPCRootUserNotExist>(); }
inline constexpr base::ErrorKind kErrGRPCRootRoleNotExist{base::Code::kFailedPrecondition,
    "hoardserver: root user does not have root role"};
inline const base::Status& ErrGRPCRootRoleNotExist() { return base::Sentinel<kErrGRPCRootRoleNotExist>(); }
inline constexpr base::ErrorKind kErrGRPCUserAlreadyExist{base::Code::kFailedPrecondition,
    "hoardserver: user name already exists"};
inline const base::Status& ErrGRPCUserAlreadyExist() { return base::Sentinel<kErrGRPCUserAlreadyExist>(); }
inline constexpr base::ErrorKind kErrGRPCUserEmpty{base::Code::kInvalidArgument, "hoardserver: user name is empty"};
inline const base::Status& ErrGRPCUserEmpty() { return base::Sentinel<kErrGRPCUserEmpty>(); }
inline constexpr base::ErrorKind kErrGRPCUserNotFound{base::Code::kFailedPrecondition,
    "hoardserver: user name not found"};
inline const base::Status& ErrGRPCUserNotFound() { return base::Sentinel<kErrGRPCUserNotFound>(); }
inline constexpr base::ErrorKind kErrGRPCRoleAlreadyExist{base::Code::kFailedPrecondition,
    "hoardserver: role name already exists"};
inline const base::Status& ErrGRPCRoleAlreadyExist() { return base::Sentinel<kErrGRPCRoleAlreadyExist>(); }
inline constexpr base::ErrorKind kErrGRPCRoleNotFound{base::Code::kFailedPrecondition,
    "hoardserver: role name not found"};
inline const base::Status& ErrGRPCRoleNotFound() { return base::Sentinel<kErrGRPCRoleNotFound>(); }
inline constexpr base::ErrorKind kErrGRPCAuthFailed{base::Code::kInvalidArgument,
    "hoardserver: authentication failed, invalid user ID or password"};
inline const base::Status& ErrGRPCAuthFailed() { return base::Sentinel<kErrGRPCAuthFailed>(); }
inline constexpr base::ErrorKind kErrGRPCPermissionDenied{base::Code::kPermissionDenied,
    "hoardserver: permission denied"};
inline const base::Status& ErrGRPCPermissionDenied() { return base::Sentinel<kErrGRPCPermissionDenied>(); }
inline constexpr base::ErrorKind kErrGRPCRoleNotGranted{base::Code::kFailedPrecondition,
    "hoardserver: role is not granted to the user"};
inline const base::Status& ErrGRPCRoleNotGranted() { return base::Sentinel<kErrGRPCRoleNotGranted>(); }
inline constexpr base::ErrorKind kErrGRPCPermissionNotGranted{base::Code::kFailedPrecondition,
    "hoardserver: permission is not granted to the role"};
inline const base::Status& ErrGRPCPermissionNotGranted() { return base::Sentinel<kErrGRPCPermissionNotGranted>(); }
inline constexpr base::ErrorKind kErrGRPCAuthNotEnabled{base::Code::kFailedPrecondition,
    "hoardserver: authentication is not enabled"};
inline const base::Status& ErrGRPCAuthNotEnabled() { return base::Sentinel<kErrGRPCAuthNotEnabled>(); }
inline constexpr base::ErrorKind kErrGRPCInvalidAuthToken{base::Code::kUnauthenticated,
    "hoardserver: invalid auth token"};
inline const base::Status& ErrGRPCInvalidAuthToken() { return base::Sentinel<kErrGRPCInvalidAuthToken>(); }
inline constexpr base::ErrorKind kErrGRPCNoLeader{base::Code::kUnavailable, "hoardserver: no leader"};
inline const base::Status& ErrGRPCNoLeader() { return base::Sentinel<kErrGRPCNoLeader>(); }
inline constexpr base::ErrorKind kErrGRPCNotCapable{base::Code::kUnavailable, "hoardserver: not capable"};
inline const base::Status& ErrGRPCNotCapable() { return base::Sentinel<kErrGRPCNotCapable>(); }
inline constexpr base::ErrorKind kErrGRPCStopped{base::Code::kUnavailable, "hoardserver: server stopped"};
inline const base::Status& ErrGRPCStopped() { return base::Sentinel<kErrGRPCStopped>(); }
inline constexpr base::ErrorKind kErrGRPCTimeout{base::Code::kUnavailable, "hoardserver: request timed out"};
inline const base::Status& ErrGRPCTimeout() { return base::Sentinel<kErrGRPCTimeout>(); }
inline constexpr base::ErrorKind kErrGRPCTimeoutDueToLeaderFail{base::Code::kUnavailable,
    "hoardserver: request timed out, possibly due to previous leader failure"};
inline const base::Status& ErrGRPCTimeoutDueToLeaderFail() { return base::Sentinel<kErrGRPCTimeoutDueToLeaderFail>(); }
inline constexpr base::ErrorKind kErrGRPCTimeoutDueToConnectionLost{base::Code::kUnavailable,
    "hoardserver: request timed out, possibly due to connection lost"};
inline const base::Status& ErrGRPCTimeoutDueToConnectionLost() { return base::Sentinel<kErrGRPCTimeoutDueToConnectionLost>(); }
inline constexpr base::ErrorKind kErrGRPCUnhealthy{base::Code::kUnavailable, "hoardserver: unhealthy cluster"};
inline const base::Status& ErrGRPCUnhealthy() { return base::Sentinel<kErrGRPCUnhealthy>(); }

// All 36, in definition order: the 35 of the API and the no-disk-space error
// beside them.
const std::vector<base::Status>& AllGRPCErrors();

// The status with this exact message, if it is one of the 36.
std::optional<base::Status> LookupByMessage(std::string_view message);

// What a client makes of a received code and message. The wire carries only
// text, so this is the one place that reads a kind back from it: one of the 36
// (its kind, code and text) when the message is its text, whatever the
// received code; otherwise the received code and message, without a kind.
base::Status FromWire(base::Code code, std::string message);

// The client's typed error: a code and a text. Two are the same error when
// both are equal.
class HoardError {
 public:
  HoardError(base::Code code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  base::Code Code() const { return code_; }
  const std::string& Error() const { return desc_; }
  friend bool operator==(const HoardError&, const HoardError&) = default;

 private:
  base::Code code_;
  std::string desc_;
};

// The typed error of a status of one of the 36 kinds (as FromWire makes them),
// otherwise none, and the caller keeps the status as it is.
std::optional<HoardError> Error(const base::Status& err);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
