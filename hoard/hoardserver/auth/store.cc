// The user and role store over the server's v2 request path.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "hoard/hoardserver/auth/auth.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::hoardserver::auth {

namespace {

constexpr std::string_view kStorePrefix = "/2";

template <typename... Args>
Error AuthErr(int status, fmt::format_string<Args...> f, Args&&... args) {
  return Error{status, "auth: " + fmt::format(f, std::forward<Args>(args)...)};
}

template <typename... Args>
void Notice(fmt::format_string<Args...> f, Args&&... args) {
  base::LogInfo("hoardserver/auth: {}", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void LogErr(fmt::format_string<Args...> f, Args&&... args) {
  base::LogError("hoardserver/auth: {}", fmt::format(f, std::forward<Args>(args)...));
}

bool IsTreeError(const Failure& f, int code) {
  auto* e = std::get_if<error::Error>(&f);
  return e && e->ErrorCode == code;
}

// A user or role name is one path element. Anything else would address
// another key of the auth tree once joined and cleaned ("../enabled").
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Why a value meant to be a JSON boolean is not one, for the operator.
std::string NotABooleanReason(const rapidjson::Document& doc) {
  if (doc.HasParseError()) {
    return fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
  }
  const char* kind = doc.IsNull()     ? "null"
                     : doc.IsNumber() ? "a number"
                     : doc.IsString() ? "a string"
                     : doc.IsArray()  ? "an array"
                                      : "an object";
  return fmt::format("cannot read {} as a boolean", kind);
}

std::string LastElement(std::string_view key) {
  size_t i = key.rfind('/');
  return std::string(i == std::string_view::npos ? key : key.substr(i + 1));
}

class StoreImpl : public Store {
 public:
  StoreImpl(Doer* server, std::chrono::nanoseconds timeout, const PasswordStore* passwords)
      : server_(server), timeout_(timeout), passwords_(passwords) {}

  Outcome<std::vector<std::string>> AllRoles() override {
    std::vector<std::string> roles{std::string(kRootRole)};
    auto ev = Read("/roles/", false);
    if (!ev.ok()) {
      if (IsTreeError(ev.failure(), error::EcodeKeyNotFound)) return roles;
      return ev.failure();
    }
    if ((*ev)->Node) {
      for (const auto& n : (*ev)->Node->Nodes) roles.push_back(LastElement(n.Key));
    }
    std::sort(roles.begin(), roles.end());
    return roles;
  }

  Outcome<std::optional<std::vector<std::string>>> AllUsers() override {
    auto ev = Read("/users/", false);
    if (!ev.ok()) {
      if (IsTreeError(ev.failure(), error::EcodeKeyNotFound)) {
        return std::optional<std::vector<std::string>>(std::vector<std::string>{});
      }
      return ev.failure();
    }
    std::optional<std::vector<std::string>> users;
    if ((*ev)->Node) {
      for (const auto& n : (*ev)->Node->Nodes) {
        if (!users) users.emplace();
        users->push_back(LastElement(n.Key));
      }
    }
    if (users) std::sort(users->begin(), users->end());
    return users;
  }

  bool AuthEnabled() override {
    if (server_ == nullptr) return false;
    auto ev = Read("/enabled", false);
    if (!ev.ok()) {
      if (!IsTreeError(ev.failure(), error::EcodeKeyNotFound)) {
        LogErr("failed to detect auth settings ({})", FailureText(ev.failure()));
      }
      return false;
    }
    std::string_view val;
    if ((*ev)->Node && (*ev)->Node->Value) val = *(*ev)->Node->Value;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(val.data(), val.size());
    if (doc.HasParseError() || !doc.IsBool()) {
      LogErr("internal bookkeeping value for enabled isn't valid JSON ({})", NotABooleanReason(doc));
      return false;
    }
    return doc.GetBool();
  }

  bool CheckPassword(const User& user, std::string_view password) override {
    return passwords_->CheckPassword(user.Password, password);
  }

  Outcome<std::pair<User, bool>> CreateOrUpdateUser(const User& user) override {
    if (GetUserRecord(user.Name, true).ok()) {
      auto u = UpdateUser(user);
      if (!u.ok()) return u.failure();
      return std::pair<User, bool>(std::move(*u), false);
    }
    auto u = CreateUser(user);
    if (!u.ok()) return u.failure();
    return std::pair<User, bool>(std::move(*u), true);
  }

  Done CreateRole(const Role& role) override {
    if (role.Name == kRootRole) return AuthErr(403, "Cannot modify role {}: is root role.", role.Name);
    if (!ValidName(role.Name)) return AuthErr(400, "Role name {} is not valid.", role.Name);
    auto w = Write("/roles/" + role.Name, EncodeRole(role), false);
    if (!w.ok()) {
      if (IsTreeError(w.failure(), error::EcodeNodeExist)) {
        return AuthErr(409, "Role {} already exists.", role.Name);
      }
      return w.failure();
    }
    Notice("created new role {}", role.Name);
    return {};
  }

  Outcome<User> CreateUser(const User& in) override {
    User user = in;
    if (user.Name == kRootUser) AddRootRole(user);
    if (user.Password.empty()) {
      return AuthErr(400, "Cannot create user {} with an empty password", user.Name);
    }
    if (!ValidName(user.Name)) return AuthErr(400, "User name {} is not valid.", user.Name);
    auto hash = passwords_->HashPassword(user.Password);
    if (!hash.ok()) return hash.status();
    user.Password = std::move(*hash);
    auto w = Write("/users/" + user.Name, EncodeUser(user), false);
    if (!w.ok()) {
      if (IsTreeError(w.failure(), error::EcodeNodeExist)) {
        return AuthErr(409, "User {} already exists.", user.Name);
      }
      return w.failure();
    }
    Notice("created user {}", user.Name);
    return user;
  }

  Done DeleteRole(std::string_view name) override {
    if (name == kRootRole) return AuthErr(403, "Cannot modify role {}: is root role.", name);
    if (!ValidName(name)) return AuthErr(404, "Role {} doesn't exist.", name);
    auto d = Delete("/roles/" + std::string(name));
    if (!d.ok()) {
      if (IsTreeError(d.failure(), error::EcodeKeyNotFound)) return AuthErr(404, "Role {} doesn't exist.", name);
      return d.failure();
    }
    Notice("deleted role {}", name);
    return {};
  }

  Done DeleteUser(std::string_view name) override {
    if (name == kRootUser && AuthEnabled()) {
      return AuthErr(403, "Cannot delete root user while auth is enabled.");
    }
    if (!ValidName(name)) return AuthErr(404, "User {} does not exist", name);
    auto d = Delete("/users/" + std::string(name));
    if (!d.ok()) {
      if (IsTreeError(d.failure(), error::EcodeKeyNotFound)) return AuthErr(404, "User {} does not exist", name);
      return d.failure();
    }
    Notice("deleted user {}", name);
    return {};
  }

  Done DisableAuth() override {
    if (!AuthEnabled()) return AuthErr(409, "already disabled");
    auto w = Write("/enabled", "false", true);
    if (!w.ok()) {
      LogErr("error disabling auth ({})", FailureText(w.failure()));
      return w.failure();
    }
    Notice("auth: disabled auth");
    return {};
  }

  Done EnableAuth() override {
    if (AuthEnabled()) return AuthErr(409, "already enabled");
    if (!GetUserRecord(kRootUser, true).ok()) {
      return AuthErr(409, "No root user available, please create one");
    }
    if (!GetRoleRecord(kGuestRole, true).ok()) {
      base::LogInfo("hoardserver/auth: no guest role access found, creating default");
      auto c = CreateRole(DefaultGuestRole());
      if (!c.ok()) {
        LogErr("error creating guest role. aborting auth enable.");
        return c.failure();
      }
    }
    auto w = Write("/enabled", "true", true);
    if (!w.ok()) {
      LogErr("error enabling auth ({})", FailureText(w.failure()));
      return w.failure();
    }
    Notice("auth: enabled auth");
    return {};
  }

  Outcome<Role> GetRole(std::string_view name) override { return GetRoleRecord(name, false); }
  Outcome<User> GetUser(std::string_view name) override { return GetUserRecord(name, false); }

  base::Result<std::string> HashPassword(std::string_view password) override {
    return passwords_->HashPassword(password);
  }

  Outcome<Role> UpdateRole(const Role& role) override {
    if (role.Name == kRootRole) return AuthErr(403, "Cannot modify role {}: is root role.", role.Name);
    auto old = GetRoleRecord(role.Name, true);
    if (!old.ok()) return old.failure();
    auto merged = MergeRole(*old, role);
    if (!merged.ok()) return merged.failure();
    if (*merged == *old) return AuthErr(400, "Role not updated. Use grant/revoke to update the role.");
    auto w = Write("/roles/" + role.Name, EncodeRole(*merged), true);
    if (!w.ok()) return w.failure();
    Notice("updated role {}", role.Name);
    return merged;
  }

  Outcome<User> UpdateUser(const User& user) override {
    auto old = GetUserRecord(user.Name, true);
    if (!old.ok()) return old.failure();
    auto merged = MergeUser(*old, user);
    if (!merged.ok()) return merged.failure();
    if (*merged == *old) {
      return AuthErr(400, "User not updated. Use grant/revoke/password to update the user.");
    }
    auto w = Write("/users/" + user.Name, EncodeUser(*merged), true);
    if (!w.ok()) return w.failure();
    Notice("updated user {}", user.Name);
    return merged;
  }

 private:
  static void AddRootRole(User& u) {
    if (!u.Roles) u.Roles.emplace();
    if (std::find(u.Roles->begin(), u.Roles->end(), kRootRole) == u.Roles->end()) {
      u.Roles->emplace_back(kRootRole);
    }
  }

  static std::string Key(std::string_view resource) {
    return store::CleanPath(std::string(kStorePrefix) + "/" + std::string(resource));
  }

  Outcome<store::EventPtr> Send(hoardserverpb::Request req) {
    if (server_ == nullptr) return base::FailedPrecondition("auth: no server");
    return server_->Do(raft::Context::WithTimeout(timeout_), std::move(req));
  }

  Outcome<store::EventPtr> Read(std::string_view resource, bool quorum) {
    hoardserverpb::Request req;
    req.set_method(quorum ? "QGET" : "GET");
    req.set_path(Key(resource));
    req.set_dir(false);
    return Send(std::move(req));
  }

  Outcome<store::EventPtr> Write(std::string_view resource, std::string value, bool must_exist) {
    if (auto e = EnsureAuthDirectories(); !e.ok()) return e.failure();
    hoardserverpb::Request req;
    req.set_method("PUT");
    req.set_path(Key(resource));
    req.set_val(std::move(value));
    req.set_prevexist(must_exist);
    return Send(std::move(req));
  }

  Outcome<store::EventPtr> Delete(std::string_view resource) {
    if (auto e = EnsureAuthDirectories(); !e.ok()) return e.failure();
    hoardserverpb::Request req;
    req.set_method("DELETE");
    req.set_path(Key(resource));
    req.set_prevexist(true);
    return Send(std::move(req));
  }

  Done EnsureAuthDirectories() {
    if (ensured_once_.load(std::memory_order_acquire)) return {};
    for (const char* path : {"/2", "/2/users/", "/2/roles/"}) {
      hoardserverpb::Request req;
      req.set_method("PUT");
      req.set_path(path);
      req.set_dir(true);
      req.set_prevexist(false);
      auto r = Send(std::move(req));
      if (!r.ok() && !IsTreeError(r.failure(), error::EcodeNodeExist)) {
        LogErr("failed to create auth directories in the store ({})", FailureText(r.failure()));
        return r.failure();
      }
    }
    hoardserverpb::Request req;
    req.set_method("PUT");
    req.set_path("/2/enabled");
    req.set_val("false");
    req.set_prevexist(false);
    auto r = Send(std::move(req));
    if (!r.ok() && !IsTreeError(r.failure(), error::EcodeNodeExist)) return r.failure();
    ensured_once_.store(true, std::memory_order_release);
    return {};
  }

  Outcome<User> GetUserRecord(std::string_view name, bool quorum) {
    if (!ValidName(name)) return AuthErr(404, "User {} does not exist.", name);
    auto ev = Read("/users/" + std::string(name), quorum);
    if (!ev.ok()) {
      if (IsTreeError(ev.failure(), error::EcodeKeyNotFound)) return AuthErr(404, "User {} does not exist.", name);
      return ev.failure();
    }
    auto u = DecodeUser(NodeValue(**ev));
    if (!u.ok()) return u.status();
    if (u->Name == kRootUser) AddRootRole(*u);
    return std::move(*u);
  }

  Outcome<Role> GetRoleRecord(std::string_view name, bool quorum) {
    if (name == kRootRole) return RootRole();
    if (!ValidName(name)) return AuthErr(404, "Role {} does not exist.", name);
    auto ev = Read("/roles/" + std::string(name), quorum);
    if (!ev.ok()) {
      if (IsTreeError(ev.failure(), error::EcodeKeyNotFound)) return AuthErr(404, "Role {} does not exist.", name);
      return ev.failure();
    }
    auto r = DecodeRole(NodeValue(**ev));
    if (!r.ok()) return r.status();
    return std::move(*r);
  }

  static std::string_view NodeValue(const store::Event& ev) {
    if (ev.Node && ev.Node->Value) return *ev.Node->Value;
    return {};
  }

  Outcome<User> MergeUser(const User& stored, const User& req) {
    if (stored.Name != req.Name) {
      return AuthErr(409, "Merging user data with conflicting usernames: {} {}", stored.Name, req.Name);
    }
    User out;
    out.Name = stored.Name;
    if (!req.Password.empty()) {
      auto hash = passwords_->HashPassword(req.Password);
      if (!hash.ok()) return hash.status();
      out.Password = std::move(*hash);
    } else {
      out.Password = stored.Password;
    }
    std::set<std::string> roles;
    if (stored.Roles) roles.insert(stored.Roles->begin(), stored.Roles->end());
    if (req.Grant) {
      for (const auto& g : *req.Grant) {
        if (!roles.insert(g).second) {
          Notice("granting duplicate role {} for user {}", g, req.Name);
          return AuthErr(409, "Granting duplicate role {} for user {}", g, req.Name);
        }
      }
    }
    if (req.Revoke) {
      for (const auto& r : *req.Revoke) {
        if (roles.erase(r) == 0) {
          Notice("revoking ungranted role {} for user {}", r, req.Name);
          return AuthErr(409, "Revoking ungranted role {} for user {}", r, req.Name);
        }
      }
    }
    out.Roles = std::vector<std::string>(roles.begin(), roles.end());
    return out;
  }

  static Outcome<Role> MergeRole(const Role& stored, const Role& req) {
    if (stored.Name != req.Name) {
      return AuthErr(409, "Merging role with conflicting names: {} {}", stored.Name, req.Name);
    }
    auto granted = stored.Permissions.Grant(req.Grant);
    if (!granted.ok()) return granted.failure();
    Role out;
    out.Name = stored.Name;
    out.Permissions = granted->Revoke(req.Revoke);
    return out;
  }

  Doer* const server_;
  const std::chrono::nanoseconds timeout_;
  const PasswordStore* const passwords_;
  std::atomic<bool> ensured_once_{false};
};

}  // namespace

std::unique_ptr<Store> NewStore(Doer* server, std::chrono::nanoseconds timeout, const PasswordStore* passwords) {
  return std::make_unique<StoreImpl>(server, timeout, passwords);
}

}  // namespace unicorv::hoard::hoardserver::auth
