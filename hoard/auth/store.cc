/*
 * Keeps users, roles and key permissions as protobuf records in backend buckets, and answers who a
 * token belongs to and whether that user may read or write a key or range. A change runs inside
 * the locked batch transaction: it reads the record, checks it, writes it back, raises the auth
 * revision and drops the cached permissions it affects. A login goes through CheckPassword and
 * then Authenticate, which puts a token in an in-memory table; a later request turns that token
 * into an AuthInfo stamped with the current revision. Permission questions refuse an AuthInfo
 * whose revision has since been passed, then consult the per-user merged permissions.
 */
#include "hoard/auth/store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"
#include "hoard/auth/range_perm.h"
#include "hoard/hoardserver/hoardserverpb/authpb/auth.pb.h"

namespace unicorv::hoard::auth {
namespace {

using mvcc::backend::Backend;
using mvcc::backend::BatchTx;

// Users and roles have buckets of their own, so a user or role name can never collide with the
// flag and revision keys kept in the "auth" bucket.
constexpr std::string_view kAuthBucket = "auth";
constexpr std::string_view kUsersBucket = "authUsers";
constexpr std::string_view kRolesBucket = "authRoles";
constexpr std::string_view kEnabledKey = "authEnabled";
constexpr std::string_view kRevisionKey = "authRevision";

// A question asks for one kind of access; a stored READWRITE permission is split into both kinds
// by MergedPerms, so no third value is needed here.
enum class PermKind { kRead, kWrite };

std::string EncodeRevision(uint64_t rev) {
  std::string out(8, '\0');
  // Fills the eight bytes from the last to the first, giving a big-endian number: 258 becomes six
  // zero bytes, then 1, then 2. GetRevision relies on this order and length.
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<char>(rev & 0xff);
    rev >>= 8;
  }
  return out;
}

uint64_t GetRevision(BatchTx& tx) {
  auto r = tx.UnsafeRange(kAuthBucket, kRevisionKey, "", 0);
  // A missing or wrongly sized value reads as 0. The constructor takes 0 to mean that no revision
  // is stored yet, so CommitRevision must never store 0.
  if (r.values.empty() || r.values[0].size() != 8) return 0;
  uint64_t v = 0;
  // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended into the higher
  // bits. The trailing bytes 1 and 2 give 1, then 1 * 256 + 2 = 258.
  for (unsigned char c : r.values[0]) v = v << 8 | c;
  return v;
}

bool ReadEnabled(BatchTx& tx) {
  auto r = tx.UnsafeRange(kAuthBucket, kEnabledKey, "", 0);
  // Anything but a single byte 1 counts as disabled, including an absent key and the zero byte
  // AuthDisable writes. The explicit length makes this a one-byte comparison.
  return r.values.size() == 1 && r.values[0] == std::string_view("\x01", 1);
}

// Whether a field the record knows came with another wire type. The parser
// keeps such a field aside as unknown and reads the record without it: a
// user would lose its name or roles, a permission its key.
bool HasMistypedField(const google::protobuf::Message& m) {
  // Unknown fields are recorded per message, so this looks at one level only; nested messages need
  // a call of their own, as DecodeRole makes for its permissions.
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); i++)
    if (m.GetDescriptor()->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  return false;
}

bool DecodeUser(std::string_view data, authpb::User* u) {
  return u->ParseFromArray(data.data(), static_cast<int>(data.size())) && !HasMistypedField(*u);
}

bool DecodeRole(std::string_view data, authpb::Role* r) {
  // ParseFromArray succeeds even when a known field has the wrong wire type, so the result must
  // pass both tests before the record is used.
  if (!r->ParseFromArray(data.data(), static_cast<int>(data.size())) || HasMistypedField(*r)) return false;
  for (const auto& p : r->keypermission())
    if (HasMistypedField(p)) return false;
  return true;
}

std::optional<authpb::User> GetUser(BatchTx& tx, std::string_view name) {
  // The backend holds no empty key; asking for one finds nothing.
  if (name.empty()) return std::nullopt;
  auto r = tx.UnsafeRange(kUsersBucket, name, "", 0);
  if (r.values.empty()) return std::nullopt;
  authpb::User u;
  // An undecodable record is fatal rather than reported as nullopt, which callers take to mean
  // that the user does not exist; UserAdd would then write a new record over it.
  if (!DecodeUser(r.values[0], &u))
    base::LogFatal("failed to unmarshal user struct (name: {}): undecodable record", name);
  return u;
}

std::optional<authpb::Role> GetRole(BatchTx& tx, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto r = tx.UnsafeRange(kRolesBucket, name, "", 0);
  if (r.values.empty()) return std::nullopt;
  authpb::Role role;
  if (!DecodeRole(r.values[0], &role))
    base::LogFatal("failed to unmarshal role struct (name: {}): undecodable record", name);
  return role;
}

std::vector<authpb::User> GetAllUsers(BatchTx& tx) {
  // The scan starts at the one-byte key 0x00, the lowest key that is not empty. The length is
  // spelled out because a plain "\x00" literal would convert to an empty string_view.
  auto r = tx.UnsafeRange(kUsersBucket, std::string_view("\x00", 1), "\xff", 0);
  std::vector<authpb::User> out(r.values.size());
  for (size_t i = 0; i < r.values.size(); i++)
    if (!DecodeUser(r.values[i], &out[i])) base::LogFatal("failed to unmarshal user struct: undecodable record");
  return out;
}

std::vector<authpb::Role> GetAllRoles(BatchTx& tx) {
  auto r = tx.UnsafeRange(kRolesBucket, std::string_view("\x00", 1), "\xff", 0);
  std::vector<authpb::Role> out(r.values.size());
  for (size_t i = 0; i < r.values.size(); i++)
    if (!DecodeRole(r.values[i], &out[i])) base::LogFatal("failed to unmarshal role struct: undecodable record");
  return out;
}

void PutUser(BatchTx& tx, const authpb::User& u) {
  std::string v;
  // The encoder gives no reason of its own.
  if (!u.SerializeToString(&v)) {
    base::LogFatal("failed to marshal user struct (name: {}): {}", u.name(), "cannot encode record");
  }
  // Replaces the whole record under the user's name. Callers pass a complete user, since a field
  // left unset here is lost from the store.
  tx.UnsafePut(kUsersBucket, u.name(), v);
}

void PutRole(BatchTx& tx, const authpb::Role& r) {
  std::string v;
  if (!r.SerializeToString(&v)) {
    base::LogFatal("failed to marshal role struct (name: {}): {}", r.name(), "cannot encode record");
  }
  tx.UnsafePut(kRolesBucket, r.name(), v);
}

void DelUser(BatchTx& tx, std::string_view name) { tx.UnsafeDelete(kUsersBucket, name); }
void DelRole(BatchTx& tx, std::string_view name) { tx.UnsafeDelete(kRolesBucket, name); }

bool HasRootRole(const authpb::User& u) {
  // A linear search, so the answer does not depend on the order of the roles. Only the role
  // counts; the user name "root" gives no rights by itself.
  return std::find(u.roles().begin(), u.roles().end(), kRootRole) != u.roles().end();
}

// Serves the log line of RoleGrantPermission; an unknown type gives an empty name.
std::string_view PermTypeName(int t) {
  switch (t) {
    case authpb::Permission::READ: return "READ";
    case authpb::Permission::WRITE: return "WRITE";
    case authpb::Permission::READWRITE: return "READWRITE";
    default: return "";
  }
}

class AuthStoreImpl final : public AuthStore {
 public:
  AuthStoreImpl(Backend* be, IndexWaiter waiter, AuthStoreOptions opts)
      : be_(be), index_waiter_(std::move(waiter)), opts_(std::move(opts)) {
    bool enabled;
    {
      auto& tx = be_->batch_tx();
      tx.Lock();
      tx.UnsafeCreateBucket(kAuthBucket);
      tx.UnsafeCreateBucket(kUsersBucket);
      tx.UnsafeCreateBucket(kRolesBucket);
      enabled = ReadEnabled(tx);
      revision_ = GetRevision(tx);
      // A fresh backend goes from 0 to 1 here. Revision 0 must not stay in use, because AuthInfo
      // reserves it for "no user" and IsOpPermitted refuses it.
      if (revision_ == 0) CommitRevision(tx);
      tx.Unlock();
    }
    // Called after the transaction is unlocked, as in AuthEnable and AuthDisable. The user and
    // role operations leave the commit to the backend.
    be_->ForceCommit();
    enabled_ = enabled;
    if (enabled) SetKeeper(NewKeeper());
  }

  // The keeper's expiry callback captures this store, so the keeper is stopped before the members
  // go away. A second Close finds no keeper and does nothing.
  ~AuthStoreImpl() override { (void)Close(); }

  void AuthDisable() override {
    base::WriterLock el(enabled_mu_);
    // Disabling twice changes nothing, so the revision is not raised a second time.
    if (!enabled_) return;
    {
      base::ReaderLock bl(be_mu_);
      auto& tx = be_->batch_tx();
      tx.Lock();
      tx.UnsafePut(kAuthBucket, kEnabledKey, std::string_view("\x00", 1));
      // Raising the revision outdates every AuthInfo handed out so far: if it goes from 7 to 8,
      // one stamped 7 is refused as stale once authentication is on again.
      CommitRevision(tx);
      tx.Unlock();
      be_->ForceCommit();
    }
    enabled_ = false;
    DropTokensAndKeeper();
    base::LogInfo("Authentication disabled");
  }

  base::Status AuthEnable() override {
    base::WriterLock el(enabled_mu_);
    if (enabled_) {
      base::LogInfo("Authentication already enabled");
      return base::OkStatus();
    }
    base::ReaderLock bl(be_mu_);
    base::Status st;
    {
      auto& tx = be_->batch_tx();
      tx.Lock();
      // Authentication is switched on only if the root user exists and holds the root role;
      // otherwise nobody might be left who passes IsAdminPermitted. Both checks and the flag's
      // write share one locked transaction, so the user cannot change in between.
      auto root = GetUser(tx, kRootUser);
      if (!root) {
        st = ErrAuthNoRootUser();
      } else if (!HasRootRole(*root)) {
        st = ErrAuthRootLacksRootRole();
      } else {
        tx.UnsafePut(kAuthBucket, kEnabledKey, "\x01");
        enabled_ = true;
        // The replaced keeper can be ignored: while authentication is off there is none, since
        // AuthDisable and Recover drop it together with the tokens.
        SetKeeper(NewKeeper());
        cache_.clear();
        revision_ = GetRevision(tx);
      }
      tx.Unlock();
    }
    be_->ForceCommit();
    if (st.ok()) base::LogInfo("Authentication enabled");
    return st;
  }

  base::Result<std::optional<AuthInfo>> AuthInfoFromCtx(const std::optional<std::string>& token,
                                                        Deadline deadline, std::stop_token cancel,
                                                        const base::ShareOwner& owner) override {
    if (!token) return std::optional<AuthInfo>();
    // The wait comes before the lookup. A member that has not yet applied the login does not have
    // the token in its table and would reject a valid one.
    if (!IsValidSimpleToken(*token, deadline, cancel, owner)) return ErrAuthBadToken();
    auto info = AuthInfoFromToken(*token);
    if (!info) {
      // The token itself is a credential and stays out of the log.
      base::LogWarning("invalid auth token");
      return ErrAuthBadToken();
    }
    return std::optional<AuthInfo>(*info);
  }

  std::optional<AuthInfo> AuthInfoFromToken(const std::string& token) override {
    auto keeper = Keeper();
    if (!keeper) return std::nullopt;
    // Both locks are held from the lookup to the reset, so the token cannot be removed from the
    // table between being found and having its lifetime restarted.
    base::MutexLockPair lock(keeper->mu(), tokens_mu_);
    auto it = simple_tokens_.find(token);
    if (it == simple_tokens_.end()) return std::nullopt;
    keeper->ResetLocked(token);
    // The stamp is the revision at lookup, not at login. A token therefore outlives changes to
    // roles, while an AuthInfo made from it goes stale at the next change.
    return AuthInfo{it->second, revision_.load()};
  }

  base::Result<pb::AuthenticateResponse> Authenticate(uint64_t index, std::string_view stem,
                                                      std::string_view name) override {
    if (!IsEnabled()) return ErrAuthDisabled();
    base::ReaderLock bl(be_mu_);
    auto& tx = be_->batch_tx();
    tx.Lock();
    // Looks the user up again because the account may have been deleted between the password check
    // and the moment this login is applied.
    bool found = GetUser(tx, name).has_value();
    // The log index is the part after the dot, which IsValidSimpleToken later parses and waits
    // for: stem "abc" at index 42 gives "abc.42".
    std::string token = fmt::format("{}.{}", stem, index);
    if (found) AssignToken(std::string(name), token);
    tx.Unlock();
    if (!found) return ErrAuthBadCredentials();
    base::LogInfo("authorized {}, token is issued", name);
    pb::AuthenticateResponse resp;
    resp.set_token(token);
    return resp;
  }

  base::Result<uint64_t> CheckPassword(std::string_view name, std::string_view password) override {
    base::ReaderLock bl(be_mu_);
    auto& tx = be_->batch_tx();
    tx.Lock();
    auto user = GetUser(tx, name);
    // The record and the revision come from one locked read; the slow hash
    // comparison then runs without holding up the backend's writers.
    uint64_t rev = GetRevision(tx);
    tx.Unlock();
    // Also lets go of the backend reference, so that Recover need not wait for the hash
    // comparison. The user is a decoded copy and stays valid without the locks.
    bl.Unlock();
    if (!user) return ErrAuthBadCredentials();
    bool ok = ComparePassword(user->password(), password);
    if (!ok) {
      base::LogInfo("authentication failed, invalid password for user {}", name);
      // The same error as for an unknown user, so the answer does not reveal which names exist.
      return ErrAuthBadCredentials();
    }
    return rev;
  }

  base::Status Close() override {
    base::WriterLock el(enabled_mu_);
    auto keeper = SetKeeper(nullptr);
    if (keeper) keeper->Stop();
    return base::OkStatus();
  }

  base::Result<std::string> GenSimpleToken() override { return GenSimpleTokenStem(); }

  base::Status IsAdminPermitted(const AuthInfo* info) override {
    // With authentication off everyone passes, even a caller with null info, so this test has to
    // precede the null check.
    if (!IsEnabled()) return base::OkStatus();
    if (info == nullptr) return ErrAuthEmptyUserName();
    base::ReaderLock bl(be_mu_);
    auto& tx = be_->batch_tx();
    tx.Lock();
    auto user = GetUser(tx, info->username);
    tx.Unlock();
    if (!user) return ErrAuthUnknownUser();
    if (!HasRootRole(*user)) return ErrAuthDenied();
    return base::OkStatus();
  }

  base::Status IsDeleteRangePermitted(const AuthInfo& info, std::string_view key,
                                      std::string_view range_end) override {
    return IsOpPermitted(info, key, range_end, PermKind::kWrite);
  }
  base::Status IsPutPermitted(const AuthInfo& info, std::string_view key) override {
    // An empty range end asks about the single key.
    return IsOpPermitted(info, key, "", PermKind::kWrite);
  }
  base::Status IsRangePermitted(const AuthInfo& info, std::string_view key,
                                std::string_view range_end) override {
    return IsOpPermitted(info, key, range_end, PermKind::kRead);
  }

  void Recover(Backend* be) override {
    base::WriterLock el(enabled_mu_);
    bool enabled;
    {
      // Taking this lock exclusively waits for operations still using the old backend and keeps
      // new ones out until the pointer, the revision and the cache have changed together. Cached
      // permissions were merged from the old backend's roles and must not survive.
      base::WriterLock bl(be_mu_);
      be_ = be;
      auto& tx = be_->batch_tx();
      tx.Lock();
      enabled = ReadEnabled(tx);
      revision_ = GetRevision(tx);
      cache_.clear();
      tx.Unlock();
    }
    enabled_ = enabled;
    // Tokens need a keeper exactly while authentication is on.
    if (enabled && !Keeper()) SetKeeper(NewKeeper());
    if (!enabled) DropTokensAndKeeper();
  }

  uint64_t Revision() override { return revision_.load(); }

  base::Result<pb::AuthRoleAddResponse> RoleAdd(const pb::AuthRoleAddRequest& r) override {
    UNICORV_RETURN_IF_ERROR(ValidateRoleName(r.name()));
    return WithTx<pb::AuthRoleAddResponse>([&](BatchTx& tx) -> base::Status {
      // The refusals in this and the other changes come before the first write. Locked has no
      // rollback, so a check placed after a put would leave a half-made change behind.
      if (GetRole(tx, r.name())) return ErrAuthRoleExists();
      authpb::Role role;
      role.set_name(r.name());
      PutRole(tx, role);
      // The cache may stay: a new role has no permissions yet, so nobody's merged set changes.
      CommitRevision(tx);
      base::LogInfo("Role {} is created", r.name());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthRoleDeleteResponse> RoleDelete(const pb::AuthRoleDeleteRequest& r) override {
    return WithTx<pb::AuthRoleDeleteResponse>([&](BatchTx& tx) -> base::Status {
      if (!GetRole(tx, r.role())) return ErrAuthUnknownRole();
      DelRole(tx, r.role());
      CommitRevision(tx);
      // Any user may hold the role and the cache is keyed by user, so the whole cache goes.
      cache_.clear();
      base::LogInfo("deleted role {}", r.role());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthRoleGetResponse> RoleGet(const pb::AuthRoleGetRequest& r) override {
    pb::AuthRoleGetResponse resp;
    UNICORV_RETURN_IF_ERROR(Locked([&](BatchTx& tx) -> base::Status {
      auto role = GetRole(tx, r.role());
      if (!role) return ErrAuthUnknownRole();
      *resp.mutable_perm() = role->keypermission();
      return base::OkStatus();
    }));
    return resp;
  }

  base::Result<pb::AuthRoleGrantPermissionResponse> RoleGrantPermission(
      const pb::AuthRoleGrantPermissionRequest& r) override {
    UNICORV_RETURN_IF_ERROR(ValidateGrantPermission(r));
    return WithTx<pb::AuthRoleGrantPermissionResponse>([&](BatchTx& tx) -> base::Status {
      auto role = GetRole(tx, r.name());
      if (!role) return ErrAuthUnknownRole();
      auto* perms = role->mutable_keypermission();
      // Needs the permissions in ascending key order, which the sort below maintains and
      // RoleRevokePermission preserves by copying in order.
      auto it = std::lower_bound(perms->begin(), perms->end(), r.perm().key(),
                                 [](const authpb::Permission& p, const std::string& k) { return p.key() < k; });
      if (it != perms->end() && it->key() == r.perm().key() && it->range_end() == r.perm().range_end()) {
        // The new type replaces the old one and is not added to it: granting WRITE on a key and
        // range held as READ leaves WRITE alone.
        it->set_permtype(r.perm().permtype());
      } else {
        *perms->Add() = r.perm();
        // Add appends at the end, so the order is restored for the next binary search. Entries
        // with equal keys stay in the order they were granted. Add may also move the elements, so
        // the iterator found above is no longer used.
        std::stable_sort(perms->begin(), perms->end(),
                         [](const authpb::Permission& a, const authpb::Permission& b) { return a.key() < b.key(); });
      }
      PutRole(tx, *role);
      cache_.clear();
      CommitRevision(tx);
      base::LogInfo("role {}'s permission of key {} is updated as {}", r.name(), r.perm().key(),
                    PermTypeName(r.perm().permtype()));
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthRoleListResponse> RoleList(const pb::AuthRoleListRequest&) override {
    pb::AuthRoleListResponse resp;
    UNICORV_RETURN_IF_ERROR(Locked([&](BatchTx& tx) -> base::Status {
      for (auto& role : GetAllRoles(tx)) resp.add_roles(role.name());
      return base::OkStatus();
    }));
    return resp;
  }

  base::Result<pb::AuthRoleRevokePermissionResponse> RoleRevokePermission(
      const pb::AuthRoleRevokePermissionRequest& r) override {
    return WithTx<pb::AuthRoleRevokePermissionResponse>([&](BatchTx& tx) -> base::Status {
      auto role = GetRole(tx, r.role());
      if (!role) return ErrAuthUnknownRole();
      authpb::Role updated;
      updated.set_name(role->name());
      // Only an exact match of key and range end is left out. Revoking the single key "b" from a
      // role granted "a" to "c" removes nothing, so the sizes are equal and the call fails with
      // ErrAuthPermNotHeld.
      for (const auto& p : role->keypermission())
        if (p.key() != r.key() || p.range_end() != r.range_end()) *updated.add_keypermission() = p;
      if (updated.keypermission_size() == role->keypermission_size()) return ErrAuthPermNotHeld();
      PutRole(tx, updated);
      cache_.clear();
      CommitRevision(tx);
      base::LogInfo("revoked key {} from role {}", r.key(), r.role());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthUserAddResponse> UserAdd(const pb::AuthUserAddRequest& r) override {
    UNICORV_RETURN_IF_ERROR(ValidateUserName(r.name()));
    // ComparePassword later reads the stored field as a hash, so plain text must not get in. This
    // is refused before the transaction starts.
    if (!IsPasswordHash(r.password())) return ErrAuthPasswordNotHashed();
    return WithTx<pb::AuthUserAddResponse>([&](BatchTx& tx) -> base::Status {
      if (GetUser(tx, r.name())) return ErrAuthUserExists();
      authpb::User u;
      u.set_name(r.name());
      u.set_password(r.password());
      PutUser(tx, u);
      CommitRevision(tx);
      base::LogInfo("added a new user: {}", r.name());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthUserChangePasswordResponse> UserChangePassword(
      const pb::AuthUserChangePasswordRequest& r) override {
    if (!IsPasswordHash(r.password())) return ErrAuthPasswordNotHashed();
    return WithTx<pb::AuthUserChangePasswordResponse>([&](BatchTx& tx) -> base::Status {
      auto user = GetUser(tx, r.name());
      if (!user) return ErrAuthUnknownUser();
      user->set_password(r.password());
      PutUser(tx, *user);
      CommitRevision(tx);
      cache_.erase(r.name());
      // Drops the user's tokens, so whoever logged in with the old password has to log in again.
      InvalidateUser(r.name());
      base::LogInfo("changed a password of a user: {}", r.name());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthUserDeleteResponse> UserDelete(const pb::AuthUserDeleteRequest& r) override {
    return WithTx<pb::AuthUserDeleteResponse>([&](BatchTx& tx) -> base::Status {
      if (!GetUser(tx, r.name())) return ErrAuthUnknownUser();
      DelUser(tx, r.name());
      CommitRevision(tx);
      // Without this, a user added later under the same name would inherit the deleted user's
      // merged permissions, since UserAdd does not touch the cache.
      cache_.erase(r.name());
      InvalidateUser(r.name());
      base::LogInfo("deleted a user: {}", r.name());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthUserGetResponse> UserGet(const pb::AuthUserGetRequest& r) override {
    pb::AuthUserGetResponse resp;
    UNICORV_RETURN_IF_ERROR(Locked([&](BatchTx& tx) -> base::Status {
      auto user = GetUser(tx, r.name());
      if (!user) return ErrAuthUnknownUser();
      *resp.mutable_roles() = user->roles();
      return base::OkStatus();
    }));
    return resp;
  }

  base::Result<pb::AuthUserGrantRoleResponse> UserGrantRole(const pb::AuthUserGrantRoleRequest& r) override {
    return WithTx<pb::AuthUserGrantRoleResponse>([&](BatchTx& tx) -> base::Status {
      auto user = GetUser(tx, r.user());
      if (!user) return ErrAuthUnknownUser();
      // The root role may be granted without a role record, because HasRootRole looks only at its
      // name.
      if (r.role() != kRootRole && !GetRole(tx, r.role())) return ErrAuthUnknownRole();
      auto* roles = user->mutable_roles();
      // Relies on the roles being sorted, which the sort after Add keeps true. A repeated grant
      // succeeds without a write or a new revision, so existing AuthInfos stay current.
      if (std::binary_search(roles->begin(), roles->end(), r.role())) {
        base::LogWarning("user {} is already granted role {}", r.user(), r.role());
        return base::OkStatus();
      }
      roles->Add(std::string(r.role()));
      std::sort(roles->begin(), roles->end());
      PutUser(tx, *user);
      cache_.erase(r.user());
      CommitRevision(tx);
      base::LogInfo("granted role {} to user {}", r.role(), r.user());
      return base::OkStatus();
    });
  }

  base::Result<pb::AuthUserListResponse> UserList(const pb::AuthUserListRequest&) override {
    pb::AuthUserListResponse resp;
    UNICORV_RETURN_IF_ERROR(Locked([&](BatchTx& tx) -> base::Status {
      for (auto& u : GetAllUsers(tx)) resp.add_users(u.name());
      return base::OkStatus();
    }));
    return resp;
  }

  base::Result<pb::AuthUserRevokeRoleResponse> UserRevokeRole(const pb::AuthUserRevokeRoleRequest& r) override {
    return WithTx<pb::AuthUserRevokeRoleResponse>([&](BatchTx& tx) -> base::Status {
      auto user = GetUser(tx, r.name());
      if (!user) return ErrAuthUnknownUser();
      authpb::User updated;
      updated.set_name(user->name());
      updated.set_password(user->password());
      for (const auto& role : user->roles())
        if (role != r.role()) updated.add_roles(role);
      // Equal sizes mean the user did not hold the role; nothing has been written at this point.
      if (updated.roles_size() == user->roles_size()) return ErrAuthRoleNotHeld();
      PutUser(tx, updated);
      cache_.erase(r.name());
      CommitRevision(tx);
      base::LogInfo("revoked role {} from user {}", r.role(), r.name());
      return base::OkStatus();
    });
  }

  void SweepTokensForTest() override {
    if (auto k = Keeper()) k->SweepForTest();
  }

 private:
  bool IsEnabled() {
    base::ReaderLock l(enabled_mu_);
    return enabled_;
  }

  // Runs f with the batch transaction locked.
  base::Status Locked(const std::function<base::Status(BatchTx&)>& f) {
    base::ReaderLock bl(be_mu_);
    auto& tx = be_->batch_tx();
    tx.Lock();
    // The status is held until after the unlock, so every return inside f releases the
    // transaction. Code in f uses the tx it is given and must not lock it again.
    base::Status st = f(tx);
    tx.Unlock();
    return st;
  }

  template <typename Resp>
  base::Result<Resp> WithTx(const std::function<base::Status(BatchTx&)>& f) {
    UNICORV_RETURN_IF_ERROR(Locked(f));
    return Resp();
  }

  // Caller holds the batch transaction.
  void CommitRevision(BatchTx& tx) {
    // Counts up from the value in memory, which the constructor, AuthEnable and Recover load from
    // the backend. The new number is written in the same locked transaction as the change it
    // stands for, and only then shown to readers of revision_.
    uint64_t rev = revision_.load() + 1;
    tx.UnsafePut(kAuthBucket, kRevisionKey, EncodeRevision(rev));
    revision_ = rev;
  }

  base::Status IsOpPermitted(const AuthInfo& info, std::string_view key, std::string_view range_end,
                             PermKind kind) {
    if (!IsEnabled()) return base::OkStatus();
    if (info.revision == 0) return ErrAuthEmptyUserName();
    // Permissions may have changed since the AuthInfo was made: one stamped 5 is refused once the
    // revision is 6, and the request has to look its token up again.
    if (info.revision < revision_.load()) return ErrAuthStaleRevision();
    return Locked([&](BatchTx& tx) -> base::Status {
      auto user = GetUser(tx, info.username);
      if (!user) {
        base::LogError("invalid user name {} for permission checking", info.username);
        return ErrAuthDenied();
      }
      // Holders of the root role skip the key check, so no merged entry is built for them here.
      if (HasRootRole(*user)) return base::OkStatus();
      return IsRangeOpPermitted(tx, info.username, *user, key, range_end, kind) ? base::OkStatus() : ErrAuthDenied();
    });
  }

  // Whether the user's merged permissions of `kind` cover the key or range;
  // the merge is built on the user's first question since an invalidation.
  // Caller holds the batch transaction, which guards the cache.
  bool IsRangeOpPermitted(BatchTx& tx, const std::string& name, const authpb::User& user, std::string_view key,
                          std::string_view range_end, PermKind kind) {
    auto it = cache_.find(name);
    // Later questions by the same user reuse this entry, so a change to a user's roles or a role's
    // permissions has to erase it.
    if (it == cache_.end()) it = cache_.emplace(name, MergedPerms(tx, user)).first;
    const auto& perms = kind == PermKind::kRead ? it->second.read : it->second.write;
    return CoveredBy(perms, std::string(key), std::string(range_end));
  }

  static UnifiedRangePermissions MergedPerms(BatchTx& tx, const authpb::User& user) {
    std::vector<RangePerm> read, write;
    for (const auto& name : user.roles()) {
      auto role = GetRole(tx, name);
      if (!role) continue;
      for (const auto& p : role->keypermission()) {
        RangePerm rp{p.key(), p.range_end()};
        // READWRITE enters both lists. READ on "a" to "c" with READWRITE on "b" to "d" puts two
        // ranges in the read list and one in the write list. An unknown type grants nothing.
        switch (p.permtype()) {
          case authpb::Permission::READ: read.push_back(rp); break;
          case authpb::Permission::WRITE: write.push_back(rp); break;
          case authpb::Permission::READWRITE:
            read.push_back(rp);
            write.push_back(rp);
            break;
          default: break;
        }
      }
    }
    return {MergeRangePerms(std::move(read)), MergeRangePerms(std::move(write))};
  }

  // Whether the token is well formed and this member has applied the login
  // that issued it; waits for that index, without any lock held, until the
  // request ends.
  bool IsValidSimpleToken(const std::string& token, Deadline deadline, std::stop_token cancel,
                          const base::ShareOwner& owner) {
    auto index = ParseSimpleTokenIndex(token);
    if (!index) return false;
    // A store built without a waiter accepts no token at all. Holding a lock here could block the
    // very login being waited for, as applying it needs the backend and token locks.
    return index_waiter_ && index_waiter_(*index, deadline, std::move(cancel), owner);
  }

  // The keeper's callback for an expired token: drops it from the table.
  // The token itself is a credential and stays out of the log.
  SimpleTokenTTLKeeper::Deleter NewDeleterFunc() {
    return [this](const std::string& token) {
      base::MutexLock l(tokens_mu_);
      auto it = simple_tokens_.find(token);
      if (it == simple_tokens_.end()) return;
      base::LogInfo("deleting an expired token of user {}", it->second);
      simple_tokens_.erase(it);
    };
  }

  std::shared_ptr<SimpleTokenTTLKeeper> NewKeeper() {
    return std::make_shared<SimpleTokenTTLKeeper>(NewDeleterFunc(), opts_.now, opts_.run_token_keeper);
  }

  std::shared_ptr<SimpleTokenTTLKeeper> Keeper() {
    // Guards only the pointer. The caller gets a shared reference, so the keeper stays alive for
    // it even if SetKeeper replaces it meanwhile.
    base::MutexLock l(keeper_mu_);
    return keeper_;
  }

  // Returns the keeper it replaced.
  std::shared_ptr<SimpleTokenTTLKeeper> SetKeeper(std::shared_ptr<SimpleTokenTTLKeeper> k) {
    base::MutexLock l(keeper_mu_);
    std::swap(keeper_, k);
    return k;
  }

  void DropTokensAndKeeper() {
    {
      // The scope ends before Stop because the expiry callback takes this same lock; a stop that
      // waited for a running callback would otherwise deadlock.
      base::MutexLock l(tokens_mu_);
      simple_tokens_.clear();
    }
    if (auto k = SetKeeper(nullptr)) k->Stop();
  }

  // Caller holds the batch transaction.
  void AssignToken(const std::string& user, const std::string& token) {
    auto keeper = Keeper();
    if (!keeper) return;
    base::MutexLockPair lock(keeper->mu(), tokens_mu_);
    // Overwriting the entry would hand one user's token to another, so a duplicate is fatal.
    if (simple_tokens_.count(token)) base::LogFatal("token is already in use for user {}", user);
    simple_tokens_[token] = user;
    keeper->AddLocked(token);
  }

  void InvalidateUser(const std::string& user) {
    auto keeper = Keeper();
    if (!keeper) return;
    base::MutexLockPair lock(keeper->mu(), tokens_mu_);
    // The table is keyed by token, so finding a user's tokens takes a full scan.
    for (auto it = simple_tokens_.begin(); it != simple_tokens_.end();) {
      if (it->second == user) {
        // Must come before the erase, which destroys the key that it->first refers to.
        keeper->RemoveLocked(it->first);
        it = simple_tokens_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Held exclusively throughout enable, disable, Recover and Close, so those never overlap;
  // IsEnabled takes it shared and releases it at once.
  base::SharedMutex enabled_mu_;
  bool enabled_ GUARDED_BY(enabled_mu_) = false;
  // Readers hold it shared around every backend use; Recover swaps be_.
  base::SharedMutex be_mu_;
  Backend* be_ GUARDED_BY(be_mu_);
  std::atomic<uint64_t> revision_{0};  // written under the batch transaction
  // Keyed by user name. User changes erase one entry, while changes to an existing role clear the
  // map.
  std::map<std::string, UnifiedRangePermissions> cache_;  // under the batch transaction
  const IndexWaiter index_waiter_;
  const AuthStoreOptions opts_;
  base::Mutex keeper_mu_;
  std::shared_ptr<SimpleTokenTTLKeeper> keeper_ GUARDED_BY(keeper_mu_);
  base::Mutex tokens_mu_;
  std::map<std::string, std::string> simple_tokens_ GUARDED_BY(tokens_mu_);  // token -> user
};

}  // namespace

std::unique_ptr<AuthStore> NewAuthStore(Backend* be, IndexWaiter index_waiter, AuthStoreOptions opts) {
  return std::make_unique<AuthStoreImpl>(be, std::move(index_waiter), std::move(opts));
}

base::Status ValidateUserName(std::string_view name) {
  if (name.empty()) return ErrAuthEmptyUserName();
  // The limit counts bytes and is inclusive: 32768 passes, 32769 does not.
  if (name.size() > kMaxNameLength) return ErrAuthNameTooLong();
  return base::OkStatus();
}

base::Status ValidateRoleName(std::string_view name) {
  // GetRole treats an empty name as not found, so a role stored under one could never be read
  // back.
  if (name.empty()) return ErrAuthEmptyRoleName();
  if (name.size() > kMaxNameLength) return ErrAuthNameTooLong();
  return base::OkStatus();
}

std::string_view PermissionRangeEnd(bool has_end, std::string_view end) {
  if (!has_end) return {};
  // The length 1 keeps the zero byte, as a bare "\0" literal would become an empty view and mean
  // the single key. So an absent end gives "", an empty one gives the zero byte, and "k" gives
  // "k", still pointing into the caller's string.
  if (end.empty()) return std::string_view("\0", 1);
  return end;
}

base::Status ValidateGrantPermission(const pb::AuthRoleGrantPermissionRequest& r) {
  // For an unset field protobuf's r.perm() returns a default message, and the grant would store a
  // permission with an empty key.
  if (!r.has_perm()) return ErrAuthNoPermission();
  return base::OkStatus();
}

}  // namespace unicorv::hoard::auth
