// The statuses the version-3 API sends to clients, and the client's typed
// form of them. Every value is built once and never changes; the client maps a
// received status back by its message alone.
//
// Thread safety: all values and functions may be used from any thread.
#pragma once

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
const base::Status& ErrGRPCEmptyKey();
const base::Status& ErrGRPCTooManyOps();
const base::Status& ErrGRPCDuplicateKey();
const base::Status& ErrGRPCCompacted();
const base::Status& ErrGRPCFutureRev();
const base::Status& ErrGRPCNoSpace();
const base::Status& ErrGRPCLeaseNotFound();
const base::Status& ErrGRPCLeaseExist();
const base::Status& ErrGRPCMemberExist();
const base::Status& ErrGRPCPeerURLExist();
const base::Status& ErrGRPCMemberNotEnoughStarted();
const base::Status& ErrGRPCMemberBadURLs();
const base::Status& ErrGRPCMemberNotFound();
const base::Status& ErrGRPCRequestTooLarge();
const base::Status& ErrGRPCRequestTooManyRequests();
const base::Status& ErrGRPCRootUserNotExist();
const base::Status& ErrGRPCRootRoleNotExist();
const base::Status& ErrGRPCUserAlreadyExist();
const base::Status& ErrGRPCUserEmpty();
const base::Status& ErrGRPCUserNotFound();
const base::Status& ErrGRPCRoleAlreadyExist();
const base::Status& ErrGRPCRoleNotFound();
const base::Status& ErrGRPCAuthFailed();
const base::Status& ErrGRPCPermissionDenied();
const base::Status& ErrGRPCRoleNotGranted();
const base::Status& ErrGRPCPermissionNotGranted();
const base::Status& ErrGRPCAuthNotEnabled();
const base::Status& ErrGRPCInvalidAuthToken();
const base::Status& ErrGRPCNoLeader();
const base::Status& ErrGRPCNotCapable();
const base::Status& ErrGRPCStopped();
const base::Status& ErrGRPCTimeout();
const base::Status& ErrGRPCTimeoutDueToLeaderFail();
const base::Status& ErrGRPCTimeoutDueToConnectionLost();
const base::Status& ErrGRPCUnhealthy();

// All 35, in definition order.
const std::vector<base::Status>& AllGRPCErrors();

// The status with this exact message, if it is one of the 35.
std::optional<base::Status> LookupByMessage(std::string_view message);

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

// What a client makes of a received status: the typed error of its message
// when it is one of the 35 (the received code plays no part), otherwise none,
// and the caller keeps the status as it is.
std::optional<HoardError> Error(const base::Status& received);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
