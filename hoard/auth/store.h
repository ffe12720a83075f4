// The version-3 auth store: users, roles and key permissions in the buckets
// "auth", "authUsers" and "authRoles" of the server's backend, the enabled
// flag, the auth revision (one more on every change), the merged permission
// cache and the simple-token table.
//
// Thread safety: every operation may be called from any thread. Changes
// (enable, disable, login, user and role operations, Recover) come from the
// server's one apply thread; token lookups, CheckPassword, GenSimpleToken,
// Revision and the permission questions also run on request threads. Lock
// order: the enabled lock, the backend reference, the batch transaction, the
// keeper's token lock, the token table's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/shares.h"
#include "base/status.h"
#include "hoard/auth/simple_token.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/mvcc/backend/backend.h"

namespace unicorv::hoard::auth {

inline constexpr std::string_view kRootUser = "root";
inline constexpr std::string_view kRootRole = "root";
// The longest key the backend stores.
inline constexpr size_t kMaxNameLength = 32768;

// The user a request runs as; revision 0 means no user.
struct AuthInfo {
  std::string username;
  uint64_t revision = 0;
  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

// A request's deadline on the steady clock; none: no limit of its own.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Blocks until the server has applied `index`, the deadline passes or
// `cancel` is requested; true when applied. It may refuse at once (false) an
// index the server will not reach soon, or a wait past `owner`'s share (who
// the caller is before its token is known).
using IndexWaiter =
    std::function<bool(uint64_t index, Deadline deadline, std::stop_token cancel, const base::ShareOwner& owner)>;

struct AuthStoreOptions {
  // Time source of token expiry; null = the steady clock.
  SteadyClock now;
  // False in tests, which sweep with SweepTokensForTest.
  bool run_token_keeper = true;
};

namespace pb = ::hoardserverpb;

class AuthStore {
 public:
  virtual ~AuthStore() = default;

  virtual void AuthDisable() = 0;
  // ErrAuthNoRootUser, ErrAuthRootLacksRootRole.
  virtual base::Status AuthEnable() = 0;
  // The user of a request from the first "token" metadata value (none: no
  // user, no error). A malformed token fails at once; a well-formed one waits
  // for its log index to be applied, the deadline or `cancel`. ErrAuthBadToken.
  virtual base::Result<std::optional<AuthInfo>> AuthInfoFromCtx(const std::optional<std::string>& token,
                                                                Deadline deadline, std::stop_token cancel,
                                                                const base::ShareOwner& owner = {}) = 0;
  // A found token's lifetime starts again.
  virtual std::optional<AuthInfo> AuthInfoFromToken(const std::string& token) = 0;
  // The applied login: issues "<stem>.<index>" for an existing user. The
  // password was checked by CheckPassword on the request path.
  // ErrAuthDisabled, ErrAuthBadCredentials.
  virtual base::Result<pb::AuthenticateResponse> Authenticate(uint64_t index, std::string_view stem,
                                                              std::string_view name) = 0;
  // The stored auth revision when the password matches. ErrAuthBadCredentials.
  virtual base::Result<uint64_t> CheckPassword(std::string_view name, std::string_view password) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<std::string> GenSimpleToken() = 0;

  // Null info: ErrAuthEmptyUserName. ErrAuthUnknownUser, ErrAuthDenied.
  virtual base::Status IsAdminPermitted(const AuthInfo* info) = 0;
  // ErrAuthEmptyUserName, ErrAuthStaleRevision, ErrAuthDenied.
  virtual base::Status IsDeleteRangePermitted(const AuthInfo& info, std::string_view key,
                                              std::string_view range_end) = 0;
  virtual base::Status IsPutPermitted(const AuthInfo& info, std::string_view key) = 0;
  virtual base::Status IsRangePermitted(const AuthInfo& info, std::string_view key,
                                        std::string_view range_end) = 0;

  // After the server replaced its backend from a snapshot; brings the token
  // keeper in line with the restored flag. REQUIRES: be outlives the store.
  virtual void Recover(mvcc::backend::Backend* be) = 0;
  virtual uint64_t Revision() = 0;

  virtual base::Result<pb::AuthRoleAddResponse> RoleAdd(const pb::AuthRoleAddRequest& r) = 0;
  virtual base::Result<pb::AuthRoleDeleteResponse> RoleDelete(const pb::AuthRoleDeleteRequest& r) = 0;
  virtual base::Result<pb::AuthRoleGetResponse> RoleGet(const pb::AuthRoleGetRequest& r) = 0;
  virtual base::Result<pb::AuthRoleGrantPermissionResponse> RoleGrantPermission(
      const pb::AuthRoleGrantPermissionRequest& r) = 0;
  virtual base::Result<pb::AuthRoleListResponse> RoleList(const pb::AuthRoleListRequest& r) = 0;
  virtual base::Result<pb::AuthRoleRevokePermissionResponse> RoleRevokePermission(
      const pb::AuthRoleRevokePermissionRequest& r) = 0;
  // r.password is the hash made by HashPassword on the request path.
  virtual base::Result<pb::AuthUserAddResponse> UserAdd(const pb::AuthUserAddRequest& r) = 0;
  // r.password is the hash made by HashPassword on the request path.
  virtual base::Result<pb::AuthUserChangePasswordResponse> UserChangePassword(
      const pb::AuthUserChangePasswordRequest& r) = 0;
  virtual base::Result<pb::AuthUserDeleteResponse> UserDelete(const pb::AuthUserDeleteRequest& r) = 0;
  virtual base::Result<pb::AuthUserGetResponse> UserGet(const pb::AuthUserGetRequest& r) = 0;
  virtual base::Result<pb::AuthUserGrantRoleResponse> UserGrantRole(const pb::AuthUserGrantRoleRequest& r) = 0;
  virtual base::Result<pb::AuthUserListResponse> UserList(const pb::AuthUserListRequest& r) = 0;
  virtual base::Result<pb::AuthUserRevokeRoleResponse> UserRevokeRole(const pb::AuthUserRevokeRoleRequest& r) = 0;

  // One token sweep at the clock's current time.
  virtual void SweepTokensForTest() = 0;
};

// Creates missing buckets, stores revision 1 on a fresh backend and starts
// the token keeper when the stored flag is on. REQUIRES: be outlives the store.
std::unique_ptr<AuthStore> NewAuthStore(mvcc::backend::Backend* be, IndexWaiter index_waiter,
                                        AuthStoreOptions opts = {});

// Checks the request path runs before it proposes a user or role change, so
// that nothing the backend cannot store enters the log. The store repeats
// them when it applies. ErrAuthEmptyUserName, ErrAuthEmptyRoleName,
// ErrAuthNameTooLong, ErrAuthNoPermission.
base::Status ValidateUserName(std::string_view name);
base::Status ValidateRoleName(std::string_view name);
base::Status ValidateGrantPermission(const pb::AuthRoleGrantPermissionRequest& r);

// The range end a permission question asks about for a request's range end:
// absent is the single key (""), and an end sent present but empty, which the
// key space reads as every key from the key on, is the unbounded end "\0".
std::string_view PermissionRangeEnd(bool has_end, std::string_view end);

}  // namespace unicorv::hoard::auth
