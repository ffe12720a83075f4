// The version-2 user and role store: users, roles and the switch that turns
// version-2 authentication on, kept as JSON values under "/2" of the v2 key
// tree. The store holds no data of its own; every read and write is one v2
// request sent through the server's request path (the `Doer`), so the records
// are replicated and snapshotted with the rest of the tree.
//
// Two names are fixed: "root" (a user, and a role that grants everything and
// is never stored) and "guest" (the role applied to requests without
// credentials).
//
// Thread safety: a Store may be used from any number of threads at once. User
// and Role are plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"
#include "hoard/pkg/types/outcome.h"
#include "hoard/error/error.h"
#include "hoard/hoardserver/hoardserverpb/request.h"
#include "hoard/raft/node.h"
#include "hoard/store/event.h"

namespace unicorv::hoard::hoardserver::auth {

inline constexpr std::string_view kRootUser = "root";
inline constexpr std::string_view kRootRole = "root";
inline constexpr std::string_view kGuestRole = "guest";

// ---------------------------------------------------------------------------
// Errors

// A failure of this store that the HTTP layer answers with its own status:
// 400, 403, 404 or 409. The message starts with "auth: ".
struct Error {
  int Status = 0;
  std::string Errmsg;

  int HTTPStatus() const { return Status; }
  const std::string& message() const { return Errmsg; }
  bool operator==(const Error&) const = default;
};

// What an operation fails with: an auth Error, a v2 tree error passed on
// unchanged (answered in the tree's error form), or any other failure (the
// request's deadline, a stopping server, JSON or hashing errors; answered as
// 500 by the HTTP layer).
using Failure = std::variant<Error, error::Error, base::Status>;

// The message of a failure: Errmsg, the tree error's Text(), or the status
// message.
std::string FailureText(const Failure& f);

// A value of T or a Failure.
template <typename T>
using Outcome = types::Outcome<T, Failure>;

// The result of an operation without a value.
using Done = Outcome<std::monostate>;

// ---------------------------------------------------------------------------
// Records

// Key patterns for reading and for writing. A pattern ending in "*" grants
// every key that begins with the text before the star; any other pattern
// grants exactly the equal key. Absent lists are written as null.
struct RWPermission {
  std::optional<std::vector<std::string>> Read;
  std::optional<std::vector<std::string>> Write;

  // Whether some pattern of the Write (write) or Read (!write) list grants
  // `key`. The key is cleaned first ("/foo/../bar" is "/bar"). A star pattern
  // is a prefix: "/foo*" grants "/foo", "/foobar" and "/foo/x"; "/foo/*"
  // grants "/foo/x" but not "/foo"; "*" and "/*" grant every key. An empty
  // pattern grants nothing.
  bool HasAccess(std::string_view key, bool write) const;
  // As HasAccess, counting only star patterns.
  bool HasRecursiveAccess(std::string_view key, bool write) const;

  // Adds the other's patterns; a pattern already held fails with 409
  // "Granting duplicate read permission %s" (or write). The result's lists
  // are present and sorted.
  Outcome<RWPermission> Grant(const RWPermission& other) const;
  // Removes the other's patterns; one not held is only logged. Never fails;
  // the result's lists are present and sorted.
  RWPermission Revoke(const RWPermission& other) const;

  bool operator==(const RWPermission&) const = default;
};

struct Permissions {
  RWPermission KV;  // JSON "kv"

  // Absent `other` leaves the permissions as they are.
  Outcome<Permissions> Grant(const std::optional<Permissions>& other) const;
  Permissions Revoke(const std::optional<Permissions>& other) const;

  bool operator==(const Permissions&) const = default;
};

// True when `p` is absent or both of its lists are empty.
bool IsEmpty(const std::optional<Permissions>& p);

// JSON: {"role":..,"permissions":{"kv":{"read":..,"write":..}}} followed by
// "grant" and "revoke" when present.
struct Role {
  std::string Name;  // JSON "role"; one path element
  auth::Permissions Permissions;
  std::optional<auth::Permissions> Grant;   // in an update request: patterns to add
  std::optional<auth::Permissions> Revoke;  // in an update request: patterns to remove

  // Yes for the role "root"; otherwise its KV permissions decide.
  bool HasKeyAccess(std::string_view key, bool write) const;
  bool HasRecursiveAccess(std::string_view key, bool write) const;

  bool operator==(const Role&) const = default;
};

// JSON: {"user":..,"password":..,"roles":..,"grant":..,"revoke":..};
// "password" is left out when empty, "grant" and "revoke" when absent or
// empty, "roles" is null when absent.
struct User {
  std::string Name;  // JSON "user"; one path element
  // Stored: the bcrypt hash. In a create or update request: the new password
  // in clear, which the store hashes before anything is written.
  std::string Password;
  std::optional<std::vector<std::string>> Roles;
  std::optional<std::vector<std::string>> Grant;   // in an update request: roles to add
  std::optional<std::vector<std::string>> Revoke;  // in an update request: roles to remove

  bool operator==(const User&) const = default;
};

std::string EncodeUser(const User& u);
base::Result<User> DecodeUser(std::string_view json);
std::string EncodeRole(const Role& r);
base::Result<Role> DecodeRole(std::string_view json);

// The built-in role "root": read and write "/*"; never stored.
Role RootRole();
// The role that enabling authentication stores when no "guest" role exists:
// no permissions at all, so unauthenticated requests are refused until an
// administrator grants the guest role something.
Role DefaultGuestRole();

// ---------------------------------------------------------------------------
// Collaborators

// The server's v2 request path as this store uses it.
class Doer {
 public:
  virtual ~Doer() = default;
  // Sends one v2 request and waits for its answer until `ctx` is done.
  // Methods used: "GET" (local read), "QGET" (read through consensus), "PUT",
  // "DELETE". A failure of the key tree (such as "Key not found", 100, or
  // "Key already exists", 105) is returned as error::Error; every other
  // failure as a base::Status.
  virtual Outcome<store::EventPtr> Do(const raft::Context& ctx, hoardserverpb::Request req) = 0;
};

// Password hashing. The default (DefaultPasswordStore) is bcrypt with cost
// 10; tests may pass a cheaper one.
class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // Whether `password` matches the stored `hash`; false for a malformed hash.
  virtual bool CheckPassword(std::string_view hash, std::string_view password) const = 0;
  // A fresh salted hash; fails only when the random source or the hash fails.
  virtual base::Result<std::string> HashPassword(std::string_view password) const = 0;
};
const PasswordStore& DefaultPasswordStore();

// ---------------------------------------------------------------------------
// The store

class Store {
 public:
  virtual ~Store() = default;

  // "root" and every stored role name, sorted.
  virtual Outcome<std::vector<std::string>> AllRoles() = 0;
  // The stored user names, sorted. Present and empty before the users
  // directory exists; absent when it exists without users.
  virtual Outcome<std::optional<std::vector<std::string>>> AllUsers() = 0;
  // Reads "/2/enabled" every time; any problem answers false.
  virtual bool AuthEnabled() = 0;
  // Whether `password` matches the user's stored hash.
  virtual bool CheckPassword(const User& user, std::string_view password) = 0;
  // Updates the user when it can be read, else creates it. Gives the
  // resulting user and whether it was created.
  virtual Outcome<std::pair<User, bool>> CreateOrUpdateUser(const User& user) = 0;
  // 403 for "root", 409 "Role %s already exists.".
  virtual Done CreateRole(const Role& role) = 0;
  // 400 for an empty password, 409 "User %s already exists.". The result
  // carries the hashed password.
  virtual Outcome<User> CreateUser(const User& user) = 0;
  // 403 for "root", 404 "Role %s doesn't exist.".
  virtual Done DeleteRole(std::string_view name) = 0;
  // 403 for "root" while authentication is on, 404 "User %s does not exist".
  virtual Done DeleteUser(std::string_view name) = 0;
  // 409 "already disabled" when off.
  virtual Done DisableAuth() = 0;
  // 409 "already enabled"; 409 "No root user available, please create one";
  // stores DefaultGuestRole() when no "guest" role exists.
  virtual Done EnableAuth() = 0;
  // A local read; "root" is the built-in role. 404 "Role %s does not exist.".
  virtual Outcome<Role> GetRole(std::string_view name) = 0;
  // A local read. 404 "User %s does not exist.". The user "root" always
  // holds the role "root".
  virtual Outcome<User> GetUser(std::string_view name) = 0;
  virtual base::Result<std::string> HashPassword(std::string_view password) = 0;
  // Applies the request's grant and revoke to the stored role; 400 "Role not
  // updated. Use grant/revoke to update the role." when nothing changes.
  virtual Outcome<Role> UpdateRole(const Role& role) = 0;
  // Applies the request's password, grant and revoke to the stored user; 400
  // "User not updated. Use grant/revoke/password to update the user." when
  // nothing changes.
  virtual Outcome<User> UpdateUser(const User& user) = 0;
};

// A store that sends its requests to `server` (may be null: then
// authentication is off and every other operation fails), each with its own
// deadline of `timeout`. `server` and `passwords` must outlive the store.
std::unique_ptr<Store> NewStore(Doer* server, std::chrono::nanoseconds timeout,
                                const PasswordStore* passwords = &DefaultPasswordStore());

}  // namespace unicorv::hoard::hoardserver::auth
