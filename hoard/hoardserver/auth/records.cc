// Users, roles and permissions: their JSON form, access tests and the grant
// and revoke rules.
#include <rapidjson/document.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "hoard/hoardserver/auth/auth.h"
#include "hoard/pkg/types/quote.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::hoardserver::auth {

namespace {

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    types::AppendJSONString(out, (*list)[i]);
  }
  out += ']';
}

void AppendPermissions(std::string& out, const Permissions& p) {
  out += "{\"kv\":{\"read\":";
  AppendList(out, p.KV.Read);
  out += ",\"write\":";
  AppendList(out, p.KV.Write);
  out += "}}";
}

using Value = rapidjson::Value;

base::Status DecodeString(const Value& v, std::string_view name, std::string* out) {
  if (v.IsNull()) return base::OkStatus();
  if (!v.IsString()) return base::InvalidArgument(fmt::format("json: field {} is not a string", name));
  out->assign(v.GetString(), v.GetStringLength());
  return base::OkStatus();
}

base::Status DecodeList(const Value& v, std::string_view name, std::optional<std::vector<std::string>>* out) {
  if (v.IsNull()) {
    out->reset();
    return base::OkStatus();
  }
  if (!v.IsArray()) return base::InvalidArgument(fmt::format("json: field {} is not a list", name));
  std::vector<std::string> list;
  for (const auto& e : v.GetArray()) {
    if (!e.IsString()) return base::InvalidArgument(fmt::format("json: field {} holds a non-string", name));
    list.emplace_back(e.GetString(), e.GetStringLength());
  }
  *out = std::move(list);
  return base::OkStatus();
}

base::Status DecodePermissions(const Value& v, std::string_view name, Permissions* out) {
  if (v.IsNull()) return base::OkStatus();
  if (!v.IsObject()) return base::InvalidArgument(fmt::format("json: field {} is not an object", name));
  auto kv = v.FindMember("kv");
  if (kv == v.MemberEnd() || kv->value.IsNull()) return base::OkStatus();
  if (!kv->value.IsObject()) return base::InvalidArgument("json: field kv is not an object");
  for (auto& m : kv->value.GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == "read") UNICORV_RETURN_IF_ERROR(DecodeList(m.value, "read", &out->KV.Read));
    if (key == "write") UNICORV_RETURN_IF_ERROR(DecodeList(m.value, "write", &out->KV.Write));
  }
  return base::OkStatus();
}

base::Result<rapidjson::Document> ParseObject(std::string_view json, std::string_view what) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) return base::InvalidArgument(fmt::format("json: invalid {} record", what));
  if (!doc.IsObject()) return base::InvalidArgument(fmt::format("json: {} record is not an object", what));
  return doc;
}

std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

std::set<std::string> SetOf(const std::optional<std::vector<std::string>>& l) {
  return l ? std::set<std::string>(l->begin(), l->end()) : std::set<std::string>{};
}

bool Matches(const std::optional<std::vector<std::string>>& patterns, std::string_view raw_key, bool recursive) {
  if (!patterns) return false;
  const std::string key = store::CleanPath(raw_key);
  for (const auto& p : *patterns) {
    if (p.empty()) continue;
    if (p.back() == '*') {
      // A star pattern is a plain prefix: "/foo*" also grants "/foobar".
      if (key.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
    } else if (!recursive && p == key) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FailureText(const Failure& f) {
  if (auto* e = std::get_if<Error>(&f)) return e->Errmsg;
  if (auto* e = std::get_if<error::Error>(&f)) return e->Text();
  return std::get<base::Status>(f).message();
}

bool RWPermission::HasAccess(std::string_view key, bool write) const {
  return Matches(write ? Write : Read, key, false);
}

bool RWPermission::HasRecursiveAccess(std::string_view key, bool write) const {
  return Matches(write ? Write : Read, key, true);
}

Outcome<RWPermission> RWPermission::Grant(const RWPermission& other) const {
  std::set<std::string> read = SetOf(Read);
  for (const auto& p : other.Read.value_or(std::vector<std::string>{})) {
    if (!read.insert(p).second) return Error{409, "auth: Granting duplicate read permission " + p};
  }
  std::set<std::string> write = SetOf(Write);
  for (const auto& p : other.Write.value_or(std::vector<std::string>{})) {
    if (!write.insert(p).second) return Error{409, "auth: Granting duplicate write permission " + p};
  }
  return RWPermission{Sorted(read), Sorted(write)};
}

RWPermission RWPermission::Revoke(const RWPermission& other) const {
  std::set<std::string> read = SetOf(Read);
  for (const auto& p : other.Read.value_or(std::vector<std::string>{})) {
    if (read.erase(p) == 0) base::LogInfo("hoardserver/auth: revoking ungranted read permission {}", p);
  }
  std::set<std::string> write = SetOf(Write);
  for (const auto& p : other.Write.value_or(std::vector<std::string>{})) {
    if (write.erase(p) == 0) base::LogInfo("hoardserver/auth: revoking ungranted write permission {}", p);
  }
  return RWPermission{Sorted(read), Sorted(write)};
}

Outcome<Permissions> Permissions::Grant(const std::optional<Permissions>& other) const {
  if (!other) return *this;
  auto kv = KV.Grant(other->KV);
  if (!kv.ok()) return kv.failure();
  return Permissions{std::move(*kv)};
}

Permissions Permissions::Revoke(const std::optional<Permissions>& other) const {
  if (!other) return *this;
  return Permissions{KV.Revoke(other->KV)};
}

bool IsEmpty(const std::optional<Permissions>& p) {
  if (!p) return true;
  return (!p->KV.Read || p->KV.Read->empty()) && (!p->KV.Write || p->KV.Write->empty());
}

bool Role::HasKeyAccess(std::string_view key, bool write) const {
  if (Name == kRootRole) return true;
  return Permissions.KV.HasAccess(key, write);
}

bool Role::HasRecursiveAccess(std::string_view key, bool write) const {
  if (Name == kRootRole) return true;
  return Permissions.KV.HasRecursiveAccess(key, write);
}

Role RootRole() {
  Role r;
  r.Name = std::string(kRootRole);
  r.Permissions.KV.Read = std::vector<std::string>{"/*"};
  r.Permissions.KV.Write = std::vector<std::string>{"/*"};
  return r;
}

Role DefaultGuestRole() {
  Role r;
  r.Name = std::string(kGuestRole);
  r.Permissions.KV.Read = std::vector<std::string>{};
  r.Permissions.KV.Write = std::vector<std::string>{};
  return r;
}

std::string EncodeUser(const User& u) {
  std::string out = "{\"user\":";
  types::AppendJSONString(out, u.Name);
  if (!u.Password.empty()) {
    out += ",\"password\":";
    types::AppendJSONString(out, u.Password);
  }
  out += ",\"roles\":";
  AppendList(out, u.Roles);
  if (u.Grant && !u.Grant->empty()) {
    out += ",\"grant\":";
    AppendList(out, u.Grant);
  }
  if (u.Revoke && !u.Revoke->empty()) {
    out += ",\"revoke\":";
    AppendList(out, u.Revoke);
  }
  out += '}';
  return out;
}

base::Result<User> DecodeUser(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, ParseObject(json, "user"));
  User u;
  for (auto& m : std::as_const(doc).GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == "user") UNICORV_RETURN_IF_ERROR(DecodeString(m.value, key, &u.Name));
    if (key == "password") UNICORV_RETURN_IF_ERROR(DecodeString(m.value, key, &u.Password));
    if (key == "roles") UNICORV_RETURN_IF_ERROR(DecodeList(m.value, key, &u.Roles));
    if (key == "grant") UNICORV_RETURN_IF_ERROR(DecodeList(m.value, key, &u.Grant));
    if (key == "revoke") UNICORV_RETURN_IF_ERROR(DecodeList(m.value, key, &u.Revoke));
  }
  return u;
}

std::string EncodeRole(const Role& r) {
  std::string out = "{\"role\":";
  types::AppendJSONString(out, r.Name);
  out += ",\"permissions\":";
  AppendPermissions(out, r.Permissions);
  if (r.Grant) {
    out += ",\"grant\":";
    AppendPermissions(out, *r.Grant);
  }
  if (r.Revoke) {
    out += ",\"revoke\":";
    AppendPermissions(out, *r.Revoke);
  }
  out += '}';
  return out;
}

base::Result<Role> DecodeRole(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, ParseObject(json, "role"));
  Role r;
  for (auto& m : std::as_const(doc).GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == "role") UNICORV_RETURN_IF_ERROR(DecodeString(m.value, key, &r.Name));
    if (key == "permissions") UNICORV_RETURN_IF_ERROR(DecodePermissions(m.value, key, &r.Permissions));
    if (key == "grant" && !m.value.IsNull()) {
      r.Grant.emplace();
      UNICORV_RETURN_IF_ERROR(DecodePermissions(m.value, key, &*r.Grant));
    }
    if (key == "revoke" && !m.value.IsNull()) {
      r.Revoke.emplace();
      UNICORV_RETURN_IF_ERROR(DecodePermissions(m.value, key, &*r.Revoke));
    }
  }
  return r;
}

}  // namespace unicorv::hoard::hoardserver::auth
